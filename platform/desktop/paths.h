// The application's folders on Linux, named by its identifier:
// configuration $XDG_CONFIG_HOME/<id> (default ~/.config/<id>), data
// $XDG_DATA_HOME/<id> (default ~/.local/share/<id>), and the resource folder,
// the one holding the program. Read from the environment at each call; a
// relative XDG value is ignored, as the XDG rules say. Nothing is created.
//
//   auto config = app_config_dir("com.orvena.desktop");
#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace orvena::desktop {

Expected<std::filesystem::path> app_config_dir(std::string_view identifier);
Expected<std::filesystem::path> app_data_dir(std::string_view identifier);
// $XDG_CACHE_HOME/<id> (default ~/.cache/<id>).
Expected<std::filesystem::path> app_cache_dir(std::string_view identifier);
// The running program's file, read from /proc/self/exe: ask at start, since
// after the file is replaced the link names the old, deleted image.
Expected<std::filesystem::path> running_program();

}  // namespace orvena::desktop
