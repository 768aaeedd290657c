// The update settings the running program uses: the feed below the web
// service's origin (ORVENA_SERVICE_BASE_URL followed by the configuration
// record's path template), checked against the service's authorities
// (ORVENA_SERVICE_CA_FILE when the build names one), the record's release
// key, the package's version, and the program file an update replaces.
//
//   UpdaterSettings settings = release_updater_settings(app.context(), *app.program_path());
#pragma once

#include <filesystem>
#include <string>

#include "app/account/web_service.h"
#include "platform/desktop/app_context.h"
#include "platform/desktop/updater/updater.h"

namespace orvena::app::updater {

desktop::updater::UpdaterSettings release_updater_settings(const desktop::AppContext& context,
                                                           const std::filesystem::path& program,
                                                           const WebService& service = release_web_service());

}  // namespace orvena::app::updater
