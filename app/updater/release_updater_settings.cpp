#include "app/updater/release_updater_settings.h"

namespace orvena::app::updater {

desktop::updater::UpdaterSettings release_updater_settings(const desktop::AppContext& context,
                                                           const std::filesystem::path& program,
                                                           const http::ClientSettings& http) {
  desktop::updater::UpdaterSettings settings;
  settings.endpoints = context.updater.endpoints;
  settings.public_key = context.updater.public_key;
  settings.current_version = context.package.version_text;
  settings.program = program;
  settings.http = http;
  return settings;
}

}  // namespace orvena::app::updater
