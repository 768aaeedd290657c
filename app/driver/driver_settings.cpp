/*
 * Builds the default paths without checking that they exist; the environment variable is read
 * afresh at each call.
 */
#include "app/driver/driver_settings.h"

#include <cstdlib>

namespace orvena::app::driver {

std::filesystem::path default_plug_in_folder() {
  const char* folder = std::getenv("ORVENA_HAL_PLUGINS");
  return folder != nullptr ? folder : ORVENA_DEFAULT_HAL_PLUGINS;
}

std::filesystem::path default_installer_program(const std::filesystem::path& resource_dir) {
  return resource_dir / "orvena-driver-installer";
}

}  // namespace orvena::app::driver
