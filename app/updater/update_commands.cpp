/*
 * Runs the two update flows, each on an updater created for that one call. Both create, check and
 * then look at an optional update. The start-up check turns every outcome into a log record and
 * emits only for an update, while the install hands failures back to its caller. Since nothing is
 * kept between them, an install acts on what the feed says at that moment.
 */
#include "app/updater/update_commands.h"

#include "common/log.h"

namespace orvena::app::updater {

namespace {

using desktop::updater::Update;
using desktop::updater::Updater;

constexpr std::string_view kTarget = "orvena::updater";

}  // namespace

RecordJson update_available_payload(const Update& update) {
  RecordJson payload = RecordJson::object();
  payload["version"] = update.version;
  // A release without notes keeps the member, as null, so the payload has the same shape either
  // way.
  payload["body"] = update.body ? RecordJson(*update.body) : RecordJson(nullptr);
  return payload;
}

void check_for_update(const desktop::updater::UpdaterSettings& settings, const Emit& emit) {
  auto updater = Updater::create(settings);
  if (!updater) {
    ORVENA_DEBUG(kTarget, "Updater not configured: " + updater.error().chain());
    return;
  }
  auto checked = updater->check();
  if (!checked) {
    ORVENA_WARN(kTarget, "Update check failed: " + checked.error().chain());
    return;
  }
  if (!*checked) {
    ORVENA_INFO(kTarget, "ORVENA is up to date");
    return;
  }
  // The first star opens the result and the second the optional; the reference lives as long as
  // `checked`.
  const Update& update = **checked;
  ORVENA_INFO(kTarget, "Update available", log::field("version", update.version));
  (void)emit("update-available", update_available_payload(update).dump());
}

Status install_update(const desktop::updater::UpdaterSettings& settings, const std::function<void()>& restart) {
  auto updater = Updater::create(settings);
  if (!updater) return std::move(updater).error();
  auto checked = updater->check();
  if (!checked) return std::move(checked).error();
  if (!*checked) return Error("No update available");
  const Update& update = **checked;
  ORVENA_INFO(kTarget, "Downloading update...", log::field("version", update.version));
  if (Status installed = updater->download_and_install(update); !installed) return installed;
  // Comes last, so a failed download or verification leaves the old program running.
  restart();
  return {};
}

}  // namespace orvena::app::updater
