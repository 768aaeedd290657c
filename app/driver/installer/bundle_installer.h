// What the driver's install script does, natively and without a shell: puts
// a copy of the carried bundle in the plug-in folder as
// ORVENAMicrophone.driver, replacing any installed copy. Links inside the
// bundle are copied as links, and a bundle with one that leads outside it is
// refused. The copy is made
// under a hidden name beside it and swapped in with one atomic rename, so the
// audio server never loads a half-copied bundle and a failed copy leaves the
// installed one in place. The audio server that loads this folder is hosted
// by the program itself, which restarts after the install and so reloads it.
//
//   if (Status installed = install_bundle(carried_bundle, plug_in_folder); !installed) fail(installed.error());
#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace orvena::app::driver {

// The prompt the installer shows when it asks the user to confirm.
inline constexpr std::string_view kInstallPrompt = "ORVENA installe son micro virtuel « ORVENA Microphone ».";

Status install_bundle(const std::filesystem::path& bundle, const std::filesystem::path& plug_in_folder);

}  // namespace orvena::app::driver
