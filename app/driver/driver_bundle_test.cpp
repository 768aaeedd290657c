/*
 * Builds small bundles in temporary folders and checks when a carried copy counts and which
 * version text is found. Bundles come from make_bundle, which can leave out the version file or
 * the executable, so each missing piece can be tried alone.
 */
#include "app/driver/driver_bundle.h"

#include <gtest/gtest.h>

#include "app/driver/driver_test_support.h"

namespace orvena::app::driver {
namespace {

using testing::make_bundle;
using testing::plist_with_version;
using testing::TemporaryFolder;

TEST(DriverBundleTest, ResourceCopyCountsOnlyWithItsPlugInExecutable) {
  TemporaryFolder folder;
  EXPECT_EQ(resource_driver_path(folder.path()), std::nullopt);
  make_bundle(folder.path() / "resources/ORVENAMicrophone.driver", plist_with_version("<string>1</string>"), false);
  EXPECT_EQ(resource_driver_path(folder.path()), std::nullopt);
  // Only the executable is added here: make_bundle deletes nothing, so the version file from the
  // call before is still there.
  make_bundle(folder.path() / "resources/ORVENAMicrophone.driver", std::nullopt, true);
  EXPECT_EQ(resource_driver_path(folder.path()), folder.path() / "resources/ORVENAMicrophone.driver");
}

TEST(DriverBundleTest, VersionIsFoundByPlainTextSearch) {
  struct Case {
    const char* name;
    std::optional<std::string> plist;
    std::optional<std::string> version;
  };
  const std::vector<Case> cases = {
      {"plain", plist_with_version("<string>1.0.0</string>"), "1.0.0"},
      {"white space and line breaks", plist_with_version("<string>\n\t 1.0.0 \r\n</string>"), "1.0.0"},
      {"Unicode white space", plist_with_version("<string>\u00a0\u30001.0.0\u2003\u0085</string>"), "1.0.0"},
      {"inner white space kept", plist_with_version("<string> 1.0 beta </string>"), "1.0 beta"},
      {"empty", plist_with_version("<string>  </string>"), ""},
      {"no key", "<dict><key>CFBundleShortVersionString</key><string>1.0</string></dict>", std::nullopt},
      {"string before the key only", "<string>0.9</string><key>CFBundleVersion</key></dict>", std::nullopt},
      {"unclosed string", "<key>CFBundleVersion</key><string>1.0", std::nullopt},
      {"first key wins", "<key>CFBundleVersion</key><string>1</string><key>CFBundleVersion</key><string>2</string>",
       "1"},
      {"not a property list at all", "<key>CFBundleVersion</key> junk <string>7</string>", "7"},
      {"invalid UTF-8", "<key>CFBundleVersion</key><string>1.0\xff</string>", std::nullopt},
      {"no file", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that the "no file" case cannot find a version file left by an
    // earlier one.
    TemporaryFolder folder;
    make_bundle(folder.path() / "B.driver", c.plist);
    EXPECT_EQ(read_bundle_version(folder.path() / "B.driver"), c.version);
  }
}

}  // namespace
}  // namespace orvena::app::driver
