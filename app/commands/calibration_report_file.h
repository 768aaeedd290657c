// calibration.json in the application data directory: where it is and how
// the shell reads it back. The calibration thread writes it.
#pragma once

#include <filesystem>
#include <optional>

#include "app/commands/shell_services.h"
#include "common/error.h"
#include "engine/calibration/types.h"

namespace orvena::app {

// <data directory>/calibration.json, or the directory resolver's error.
Expected<std::filesystem::path> calibration_path(ShellServices& app);

// The last calibration, or nothing when the directory, the file or a valid
// report is missing. Something there that cannot be read as a file (a
// folder, a FIFO) also gives nothing, with a warning, and never blocks.
std::optional<engine::calibration::CalibrationReport> load_calibration_report(ShellServices& app);

// Creates the missing folders and replaces the file atomically with the
// pretty report, so a crash never leaves a torn calibration behind.
Status write_calibration_report(const std::filesystem::path& path,
                                const engine::calibration::CalibrationReport& report);

}  // namespace orvena::app
