// Where the driver goes and what installs it, by default: the folder the
// program's audio server loads plug-ins from (ORVENA_HAL_PLUGINS, else the
// build's driver folder, as the program's device set-up reads it), and the
// installer program built beside the program.
//
//   DriverLocations locations{.resource_dir = program_dir, .plug_in_folder = default_plug_in_folder()};
//   InstallerProgramRunner runner(default_installer_program(program_dir), locations.plug_in_folder);
#pragma once

#include <filesystem>

namespace orvena::app::driver {

std::filesystem::path default_plug_in_folder();
std::filesystem::path default_installer_program(const std::filesystem::path& resource_dir);

}  // namespace orvena::app::driver
