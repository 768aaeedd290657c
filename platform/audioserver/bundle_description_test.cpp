/*
 * Tests reading a bundle description through a real file: one complete property list with its
 * factory lookups, and several inputs that must be refused.
 */
#include "platform/audioserver/bundle_description.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace orvena::audioserver {
namespace {

class BundleDescriptionFile : public ::testing::Test {
 protected:
  Expected<BundleDescription> read(const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read back.
    std::ofstream(path_) << text;
    return read_bundle_description(path_);
  }
  void TearDown() override { std::filesystem::remove(path_); }

  // The process id and the test name keep tests that run at the same time from sharing a file.
  std::filesystem::path path_ = std::filesystem::temp_directory_path() /
                                ("orvena-info-" + std::to_string(getpid()) + "-" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".plist");
};

TEST_F(BundleDescriptionFile, FindsTheFactoryOfAType) {
  auto description = read(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleExecutable</key><string>Thing</string>
  <key>CFBundleVersion</key><string>2.1</string>
  <key>CFPlugInFactories</key><dict>
    <key>11111111-2222-3333-4444-555555555555</key><string>First_Create</string>
    <key>AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE</key><string>Second_Create</string>
  </dict>
  <key>CFPlugInTypes</key><dict>
    <key>443ABAB8-E7B3-491A-B985-BEB9187030DB</key>
    <array><string>99999999-2222-3333-4444-555555555555</string><string>aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee</string></array>
  </dict>
</dict></plist>)");
  ASSERT_TRUE(description) << description.error().chain();
  EXPECT_EQ(description->executable, "Thing");
  EXPECT_EQ(description->version, "2.1");
  // The first listed factory has no function; UUIDs compare by value.
  EXPECT_EQ(description->factory_function_for_type("443abab8-e7b3-491a-b985-beb9187030db"), "Second_Create");
  // Differs from the listed type in its first group alone, so a comparison of the rest would
  // wrongly match.
  EXPECT_EQ(description->factory_function_for_type("00000000-E7B3-491A-B985-BEB9187030DB"), std::nullopt);
}

TEST_F(BundleDescriptionFile, RejectsWhatIsNotABundleDescription) {
  // In order: no XML, an array at the top level, a root other than plist, and a dictionary without
  // an executable. Each stops at a different check or operand in the parser.
  const char* cases[] = {
      "not xml at all",
      R"(<?xml version="1.0"?><plist version="1.0"><array/></plist>)",
      R"(<?xml version="1.0"?><other><dict/></other>)",
      R"(<?xml version="1.0"?><plist version="1.0"><dict><key>CFBundleVersion</key><string>1</string></dict></plist>)",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read(text));
  }
  // A file that cannot be opened is reported as an error too.
  EXPECT_FALSE(read_bundle_description("/nonexistent/Info.plist"));
}

}  // namespace
}  // namespace orvena::audioserver
