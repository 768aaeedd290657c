// Driver bundles and folders for the driver tests: a temporary folder that
// removes itself, and bundles with a chosen version file.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace orvena::app::driver::testing {

class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string name = (std::filesystem::temp_directory_path() / "orvena-driver-XXXXXX").string();
    EXPECT_NE(::mkdtemp(name.data()), nullptr);
    path_ = name;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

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

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace orvena::app::driver::testing
