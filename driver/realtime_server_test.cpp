// The audio server in real-time mode: the clock domain's I/O thread runs the
// cycles on the monotonic clock while the test thread changes the rate, so the
// change is performed by the control thread with I/O paused. Run under
// ThreadSanitizer by the test command; waits on progress, never on a timer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "driver/driver_test_support.h"

namespace orvena::driver {
namespace {

using testing::address;

// Frames a capture client recorded, published to the test thread.
struct Recorder {
  explicit Recorder(std::size_t capacity) : samples(capacity) {}

  void record_rt(std::span<const float> frames) {
    std::size_t at = count.load(std::memory_order_relaxed);
    for (const float sample : frames) {
      if (at == samples.size()) break;
      samples[at++] = sample;
    }
    count.store(at, std::memory_order_release);
  }

  // Waits until `wanted` samples arrived; false after a generous deadline.
  bool wait_for(std::size_t wanted) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (count.load(std::memory_order_acquire) < wanted) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  std::vector<float> samples;
  std::atomic<std::size_t> count{0};
};

TEST(RealTimeServer, LoopsBackWhileTheRateChanges) {
  coreaudio::HostClock::instance().use_real_time();
  testing::PlugInFolder folder;
  auto started = audioserver::AudioServer::start(
      {.plug_in_folder = folder.path(), .mode = audioserver::ClockDomain::Mode::RealTime, .buffer_frame_size = 256});
  ASSERT_TRUE(started) << started.error().chain();
  auto& server = **started;
  const auto output = server.find_device("ORVENA Output");
  const auto microphone = server.find_device("ORVENA Microphone");
  ASSERT_TRUE(output && microphone);

  // A ramp that never repeats within the test: the recording shows where it came from.
  std::atomic<std::uint64_t> played{0};
  auto player = server.add_render_client(*output, 1, [&](std::span<float> frames, const AudioTimeStamp&) {
    std::uint64_t next = played.load(std::memory_order_relaxed);
    for (float& sample : frames) sample = static_cast<float>(++next) / 16777216.0f;
    played.store(next, std::memory_order_relaxed);
  });
  Recorder recorder(1 << 20);
  auto capture = server.add_capture_client(
      *microphone, 1, [&](std::span<const float> frames, const AudioTimeStamp&) { recorder.record_rt(frames); });
  ASSERT_TRUE(player && capture);
  ASSERT_TRUE(server.start_client(*capture));
  ASSERT_TRUE(server.start_client(*player));

  auto heard_the_player = [&](std::size_t from) {
    const std::size_t until = recorder.count.load(std::memory_order_acquire);
    for (std::size_t i = from; i < until; ++i) {
      if (recorder.samples[i] != 0.0f) return true;
    }
    return false;
  };
  ASSERT_TRUE(recorder.wait_for(256 * 8));
  ASSERT_TRUE(recorder.wait_for(recorder.count.load() + 256 * 4));
  EXPECT_TRUE(heard_the_player(0));

  // The rate changes while both devices run.
  const Float64 rate = 44100.0;
  ASSERT_EQ(server.set_property_data(*output, address(kAudioDevicePropertyNominalSampleRate), 0, nullptr, 8, &rate), 0);
  server.wait_for_control_work();
  Float64 now_in_force = 0;
  UInt32 size = 8;
  ASSERT_EQ(server.get_property_data(*microphone, address(kAudioDevicePropertyNominalSampleRate), 0, nullptr, &size,
                                     &now_in_force),
            0);
  EXPECT_EQ(now_in_force, 44100.0);

  // The loop carries on at the new rate.
  const std::size_t after_change = recorder.count.load(std::memory_order_acquire);
  ASSERT_TRUE(recorder.wait_for(after_change + 256 * 8));
  EXPECT_TRUE(heard_the_player(after_change + 256 * 3));

  ASSERT_TRUE(server.stop_client(*player));
  ASSERT_TRUE(server.stop_client(*capture));
}

}  // namespace
}  // namespace orvena::driver
