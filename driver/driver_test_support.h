// Test support: the driver bundle as built, loaded by the audio server stand-in
// from a plug-in folder of its own. The driver's state is process-wide, so
// every test gets a fresh load: the folder holds a copy of the bundle, and the
// server unloads it when the test ends.
//
//   LoadedDriver loaded;
//   AudioServerPlugInDriverRef driver = loaded.driver;
//   (*driver)->StartIO(driver, 5, 0);
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "platform/audioserver/audio_server.h"
#include "platform/coreaudio/host_time.h"

namespace orvena::driver::testing {

inline std::filesystem::path built_bundle() { return ORVENA_DRIVER_BUNDLE_DIR; }

// A plug-in folder holding a copy of the driver bundle; removed at the end.
class PlugInFolder {
 public:
  PlugInFolder() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("orvena-hal-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
    std::filesystem::copy(built_bundle(), path_ / built_bundle().filename(), std::filesystem::copy_options::recursive);
  }
  ~PlugInFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  PlugInFolder(const PlugInFolder&) = delete;
  PlugInFolder& operator=(const PlugInFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path bundle() const { return path_ / built_bundle().filename(); }

 private:
  std::filesystem::path path_;
};

// The driver freshly loaded and initialised by a stepped-mode audio server.
struct LoadedDriver {
  explicit LoadedDriver(UInt32 buffer_frames = 512) {
    coreaudio::HostClock::instance().use_stepped(std::chrono::nanoseconds(kStartHostTime));
    auto started = audioserver::AudioServer::start(
        {.plug_in_folder = folder.path(), .mode = audioserver::ClockDomain::Mode::Stepped,
         .buffer_frame_size = buffer_frames});
    if (!started) ADD_FAILURE() << started.error().chain();
    server = std::move(*started);
    const auto drivers = server->plug_in_drivers();
    if (drivers.size() != 1) ADD_FAILURE() << "expected one loaded plug-in, got " << drivers.size();
    driver = drivers.empty() ? nullptr : drivers.front();
  }

  static constexpr UInt64 kStartHostTime = 1'000'000'000;
  PlugInFolder folder;
  std::unique_ptr<audioserver::AudioServer> server;
  AudioServerPlugInDriverRef driver = nullptr;
};

// Moves the stepped host clock (ticks are nanoseconds at the default timebase).
inline void advance_host_clock(UInt64 ticks) {
  coreaudio::HostClock::instance().advance(std::chrono::nanoseconds(ticks));
}

inline AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                          AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

}  // namespace orvena::driver::testing
