/*
 * Locates, loads and saves calibration.json. Loading folds every failure into an empty result,
 * while saving passes the outcome of the write back to its caller.
 */
#include "app/commands/calibration_report_file.h"

#include <system_error>

#include "common/log.h"
#include "common/regular_file.h"
#include "engine/calibration/report_json.h"

namespace orvena::app {

namespace {

constexpr std::string_view kLogTarget = "orvena::commands";

}  // namespace

Expected<std::filesystem::path> calibration_path(ShellServices& app) {
  auto directory = app.data_directory();
  if (!directory) return std::move(directory).error();
  return *directory / "calibration.json";
}

std::optional<engine::calibration::CalibrationReport> load_calibration_report(ShellServices& app) {
  const auto path = calibration_path(app);
  if (!path) return std::nullopt;
  const auto text = read_regular_file(*path);
  if (!text) {
    ORVENA_WARN(kLogTarget, "Calibration file unreadable, no calibration", log::field("error", text.error().chain()));
    return std::nullopt;
  }
  // An empty inner value is not a read error, so it gives no calibration without the warning
  // above.
  if (!*text) return std::nullopt;
  auto report = engine::calibration::parse_calibration_report(**text);
  if (!report) return std::nullopt;
  return std::move(*report);
}

Status write_calibration_report(const std::filesystem::path& path,
                                const engine::calibration::CalibrationReport& report) {
  std::error_code ignored;
  // The error is dropped because the write below fails as well when the folder is missing, and its
  // Status reaches the caller.
  std::filesystem::create_directories(path.parent_path(), ignored);
  return write_file_atomically(path.string(), engine::calibration::report_to_pretty_json(report));
}

}  // namespace orvena::app
