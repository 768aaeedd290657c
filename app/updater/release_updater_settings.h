// The update settings the running program uses: the configuration record's
// feed endpoints and release key, the package's version, and the program
// file an update replaces.
//
//   UpdaterSettings settings = release_updater_settings(app.context(), *app.program_path());
#pragma once

#include <filesystem>
#include <string>

#include "platform/desktop/app_context.h"
#include "platform/desktop/updater/updater.h"
#include "platform/http/https_client.h"

namespace orvena::app::updater {

desktop::updater::UpdaterSettings release_updater_settings(const desktop::AppContext& context,
                                                           const std::filesystem::path& program,
                                                           const http::ClientSettings& http = {});

}  // namespace orvena::app::updater
