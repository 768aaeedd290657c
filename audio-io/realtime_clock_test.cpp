#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "audio-io/stream.h"
#include "audio-io/test_support.h"

namespace orvena::audio_io {
namespace {

// The one test on the real clock: a stream delivers about its rate in frames
// per second. The bound is loose on purpose (shared, slow test machines).
TEST(RealtimeClockTest, InputStreamDeliversRoughlyItsRate) {
  coreaudio::HostClock::instance().use_real_time();
  testing::sim::SimulatedSystemConfig config;
  config.devices.push_back({.name = "Mic", .input_channels = 1, .buffer_frames = 480,
                            .source = {.kind = testing::sim::SourceKind::kTone}});
  auto system = testing::sim::install_simulated_system(config);
  std::atomic<std::uint64_t> frames{0};
  {
    auto stream = build_input_stream_raw(
        Device{system->device("Mic")->id(), false}, {1, 48000, BufferSize::Default()}, SampleFormat::F32,
        [&](const Data& data, const InputCallbackInfo&) { frames.fetch_add(data.len(), std::memory_order_relaxed); },
        [](StreamError) {});
    ASSERT_TRUE(stream);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_GT(frames.load(), 48000U / 2 / 2);
  EXPECT_LT(frames.load(), 48000U / 2 * 3 / 2);
  coreaudio::HostClock::instance().use_stepped();
}

}  // namespace
}  // namespace orvena::audio_io
