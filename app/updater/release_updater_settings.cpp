#include "app/updater/release_updater_settings.h"

namespace orvena::app::updater {

std::string service_base_url() { return ORVENA_SERVICE_BASE_URL; }

desktop::updater::UpdaterSettings release_updater_settings(const std::filesystem::path& program,
                                                           const http::ClientSettings& http) {
  desktop::updater::UpdaterSettings settings;
  settings.endpoints = {service_base_url() + "/update/{{target}}/{{arch}}/{{current_version}}"};
  settings.public_key = ORVENA_UPDATE_PUBLIC_KEY;
  settings.current_version = ORVENA_VERSION;
  settings.program = program;
  settings.http = http;
  return settings;
}

}  // namespace orvena::app::updater
