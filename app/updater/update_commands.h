// Self-update as the program drives it: the check started once at start-up,
// which tells the page "update-available" when a newer release exists, and
// the body of the command "install_update", which checks again, downloads,
// verifies, installs and restarts. Both obtain their own updater from the
// settings and share nothing. Logs go to `orvena::updater`.
//
//   std::thread([=] { check_for_update(settings, emit); }).detach();
//   Status installed = install_update(settings, [&] { app.restart(); });
//   if (!installed) reply_error(installed.error().message());   // on success: no reply, the program restarts
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "platform/desktop/updater/updater.h"

namespace orvena::app::updater {

// Sends an event with a JSON payload to the page; its failure is ignored.
using Emit = std::function<Status(std::string_view event, std::string payload_json)>;

// {"version":…,"body":… or null}
RecordJson update_available_payload(const desktop::updater::Update& update);

// Logs what it found and emits "update-available" at most once; never fails.
void check_for_update(const desktop::updater::UpdaterSettings& settings, const Emit& emit);

// Returns the failure's text ("No update available" when there is nothing
// newer); on success it has installed the update and called `restart`, and
// the command sends no reply.
Status install_update(const desktop::updater::UpdaterSettings& settings, const std::function<void()>& restart);

}  // namespace orvena::app::updater
