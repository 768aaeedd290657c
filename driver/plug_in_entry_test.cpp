// The plug-in's entry: the bundle as the host and the application read it,
// the factory, IUnknown reference counting and the calls that only check
// their arguments.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "driver/driver_test_support.h"
#include "platform/audioserver/bundle_description.h"
#include "platform/audioserver/plug_in_loader.h"

namespace orvena::driver {
namespace {

using testing::built_bundle;
using testing::LoadedDriver;
using testing::PlugInFolder;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// How the application reads the installed version: the trimmed text of the
// first <string> after <key>CFBundleVersion</key>.
std::string version_as_the_application_reads_it(const std::string& plist) {
  const auto key = plist.find("<key>CFBundleVersion</key>");
  if (key == std::string::npos) return {};
  const auto open = plist.find("<string>", key);
  const auto close = plist.find("</string>", open);
  if (open == std::string::npos || close == std::string::npos) return {};
  std::string value = plist.substr(open + 8, close - open - 8);
  value.erase(0, value.find_first_not_of(" \t\n"));
  value.erase(value.find_last_not_of(" \t\n") + 1);
  return value;
}

TEST(DriverBundle, DescribesTheExecutableTheFactoryAndTheVersion) {
  const auto bundle = built_bundle();
  EXPECT_EQ(bundle.filename(), "ORVENAMicrophone.driver");
  EXPECT_TRUE(std::filesystem::is_regular_file(bundle / "Contents/MacOS/ORVENAMicrophone"));

  auto description = audioserver::read_bundle_description(bundle / "Contents/Info.plist");
  ASSERT_TRUE(description) << description.error().chain();
  EXPECT_EQ(description->executable, "ORVENAMicrophone");
  EXPECT_EQ(description->factory_function_for_type("443abab8-e7b3-491a-b985-beb9187030db"), "ORVENA_Create");
  EXPECT_FALSE(description->version.empty());
  EXPECT_EQ(version_as_the_application_reads_it(read_text(bundle / "Contents/Info.plist")), description->version);
}

TEST(DriverBundle, ExportsOnlyTheFactory) {
  PlugInFolder folder;
  void* library = dlopen((folder.bundle() / "Contents/MacOS/ORVENAMicrophone").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  EXPECT_NE(dlsym(library, "ORVENA_Create"), nullptr);
  for (const char* internal : {"_ZN6orvena6driver10gInterfaceE", "_ZN6orvena6driver9gRefCountE",
                               "_ZN6orvena6driver19ORVE_QueryInterfaceEPv11CFUUIDBytesPS1_", "CFRelease",
                               "CFStringCompare"}) {
    EXPECT_EQ(dlsym(library, internal), nullptr) << internal;
  }
  dlclose(library);
}

TEST(DriverFactory, AnswersOnlyTheAudioServerPlugInType) {
  PlugInFolder folder;
  void* library = dlopen((folder.bundle() / "Contents/MacOS/ORVENAMicrophone").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto* factory = reinterpret_cast<CFPlugInFactoryFunction>(dlsym(library, "ORVENA_Create"));
  ASSERT_NE(factory, nullptr);

  auto* driver = static_cast<AudioServerPlugInDriverRef>(
      factory(kCFAllocatorDefault, platform::constant_uuid(kAudioServerPlugInTypeUUIDBytes)));
  ASSERT_NE(driver, nullptr);
  // A UUID created anew compares by value, not by identity.
  CFUUIDRef created = CFUUIDCreateFromUUIDBytes(kCFAllocatorDefault, kAudioServerPlugInTypeUUIDBytes);
  EXPECT_EQ(factory(kCFAllocatorDefault, created), driver);
  CFRelease(created);
  // The factory does not count references.
  EXPECT_EQ((*driver)->AddRef(driver), 1u);
  EXPECT_EQ((*driver)->Release(driver), 0u);

  EXPECT_EQ(factory(kCFAllocatorDefault, platform::constant_uuid(kAudioServerPlugInDriverInterfaceUUIDBytes)), nullptr);
  EXPECT_EQ(factory(kCFAllocatorDefault, platform::constant_uuid(IUnknownUUIDBytes)), nullptr);
  EXPECT_EQ(factory(kCFAllocatorDefault, nullptr), nullptr);
  dlclose(library);
}

TEST(DriverReferenceCount, CountsQueryInterfaceAddRefAndRelease) {
  LoadedDriver loaded;
  const auto driver = loaded.driver;
  // The host holds the one reference its QueryInterface took.
  EXPECT_EQ((*driver)->AddRef(driver), 2u);
  EXPECT_EQ((*driver)->Release(driver), 1u);

  LPVOID out = nullptr;
  EXPECT_EQ((*driver)->QueryInterface(driver, IUnknownUUIDBytes, &out), S_OK);
  EXPECT_EQ(out, driver);
  out = nullptr;
  EXPECT_EQ((*driver)->QueryInterface(driver, kAudioServerPlugInDriverInterfaceUUIDBytes, &out), S_OK);
  EXPECT_EQ(out, driver);
  EXPECT_EQ((*driver)->Release(driver), 2u);

  // Another interface: E_NOINTERFACE, nothing stored, nothing counted.
  LPVOID untouched = reinterpret_cast<LPVOID>(0x1234);
  EXPECT_EQ((*driver)->QueryInterface(driver, kAudioServerPlugInTypeUUIDBytes, &untouched), E_NOINTERFACE);
  EXPECT_EQ(untouched, reinterpret_cast<LPVOID>(0x1234));
  EXPECT_EQ((*driver)->QueryInterface(driver, IUnknownUUIDBytes, nullptr), kAudioHardwareBadObjectError);

  AudioServerPlugInDriverInterface* other_interface = *driver;
  const AudioServerPlugInDriverRef wrong = &other_interface;
  EXPECT_EQ((*driver)->QueryInterface(wrong, IUnknownUUIDBytes, &out), kAudioHardwareBadObjectError);
  EXPECT_EQ((*driver)->AddRef(wrong), 0u);
  EXPECT_EQ((*driver)->Release(wrong), 0u);

  EXPECT_EQ((*driver)->Release(driver), 1u);
  EXPECT_EQ((*driver)->Release(driver), 0u);
  // Release at 0 stays at 0 and frees nothing: the table still answers.
  EXPECT_EQ((*driver)->Release(driver), 0u);
  EXPECT_EQ((*driver)->AddRef(driver), 1u);
}

TEST(DriverEntry, DeviceAndClientCallsCheckOnlyTheirArguments) {
  LoadedDriver loaded;
  const auto driver = loaded.driver;
  AudioServerPlugInDriverInterface* other_interface = *driver;
  const AudioServerPlugInDriverRef wrong = &other_interface;
  AudioObjectID created = 0;
  EXPECT_EQ((*driver)->CreateDevice(driver, nullptr, nullptr, &created), kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ((*driver)->CreateDevice(wrong, nullptr, nullptr, nullptr), kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ((*driver)->DestroyDevice(driver, 2), kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ((*driver)->Initialize(wrong, nullptr), kAudioHardwareBadObjectError);

  const AudioServerPlugInClientInfo client{7, 1234, true, nullptr};
  for (const AudioObjectID device : {2u, 5u}) {
    EXPECT_EQ((*driver)->AddDeviceClient(driver, device, &client), 0);
    EXPECT_EQ((*driver)->RemoveDeviceClient(driver, device, &client), 0);
    EXPECT_EQ((*driver)->AddDeviceClient(wrong, device, &client), kAudioHardwareBadObjectError);
    EXPECT_EQ((*driver)->RemoveDeviceClient(wrong, device, &client), kAudioHardwareBadObjectError);
  }
  for (const AudioObjectID other : {0u, 1u, 3u, 4u, 6u}) {
    EXPECT_EQ((*driver)->AddDeviceClient(driver, other, &client), kAudioHardwareBadObjectError);
    EXPECT_EQ((*driver)->RemoveDeviceClient(driver, other, &client), kAudioHardwareBadObjectError);
  }
}

TEST(PlugInLoader, RefusesBundlesWithoutAnAudioServerFactory) {
  PlugInFolder folder;
  const auto plist = folder.bundle() / "Contents/Info.plist";
  std::string text = read_text(plist);
  const auto type = text.find("443ABAB8-E7B3-491A-B985-BEB9187030DB");
  ASSERT_NE(type, std::string::npos);
  text.replace(type, 36, "00000000-E7B3-491A-B985-BEB9187030DB");
  std::ofstream(plist) << text;
  auto loaded = audioserver::LoadedPlugIn::load(folder.bundle());
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().message().find("no audio-server plug-in factory"), std::string::npos);
}

}  // namespace
}  // namespace orvena::driver
