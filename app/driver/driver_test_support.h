// Driver bundles for the driver tests: bundles with a chosen version file,
// in temporary folders.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/testing/files.h"

namespace orvena::app::driver::testing {

using orvena::testing::read_file;
using orvena::testing::TemporaryFolder;

inline std::string plist_with_version(std::string_view version_element) {
  return "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "  <key>CFBundleExecutable</key>\n  <string>ORVENAMicrophone</string>\n"
         "  <key>CFBundleVersion</key>\n  " + std::string(version_element) + "\n</dict>\n</plist>\n";
}

// A bundle folder with Contents/Info.plist holding `plist` (none: no file)
// and, when asked, the plug-in executable.
inline void make_bundle(const std::filesystem::path& bundle, std::optional<std::string> plist, bool executable = true) {
  std::filesystem::create_directories(bundle / "Contents/MacOS");
  if (plist) std::ofstream(bundle / "Contents/Info.plist", std::ios::binary) << *plist;
  if (executable) std::ofstream(bundle / "Contents/MacOS/ORVENAMicrophone") << "plug-in";
}

}  // namespace orvena::app::driver::testing
