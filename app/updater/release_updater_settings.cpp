#include "app/updater/release_updater_settings.h"

namespace orvena::app::updater {

desktop::updater::UpdaterSettings release_updater_settings(const desktop::AppContext& context,
                                                           const std::filesystem::path& program,
                                                           const WebService& service) {
  desktop::updater::UpdaterSettings settings;
  // The record names the feed's path only: its origin is the service's, set
  // once by the build.
  for (const std::string& path : context.updater.endpoints) settings.endpoints.push_back(service.base_url + path);
  settings.public_key = context.updater.public_key;
  settings.current_version = context.package.version_text;
  settings.program = program;
  settings.http = service.client;
  return settings;
}

}  // namespace orvena::app::updater
