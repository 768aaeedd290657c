// The update settings this build ships with: the feed below the web
// service's origin ("/update/{{target}}/{{arch}}/{{current_version}}"), the
// release key, and the program's own version.
//
//   UpdaterSettings settings = release_updater_settings(program_path);
#pragma once

#include <filesystem>
#include <string>

#include "platform/desktop/updater/updater.h"
#include "platform/http/https_client.h"

namespace orvena::app::updater {

// The web service's origin, e.g. "https://api.orvena.app".
std::string service_base_url();

desktop::updater::UpdaterSettings release_updater_settings(const std::filesystem::path& program,
                                                           const http::ClientSettings& http = {});

}  // namespace orvena::app::updater
