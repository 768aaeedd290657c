/*
 * Tests building, running and dropping streams against a simulated audio system whose time the
 * tests move with advance(). The fixture installs three devices; a test typically builds a stream,
 * which already plays, advances by some buffer periods and inspects what the callbacks logged. The
 * callbacks write to locals by reference, so those locals are declared before the stream and
 * outlive it. Device loss takes one more step: unplug(), then flush_notifications() before the
 * result is checked. TearDown then requires that no audio unit, property listener or running
 * device I/O remains.
 */
#include "audio-io/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "audio-io/test_support.h"
#include "common/testing/alloc_counter.h"
#include "platform/coreaudio/audio_unit.h"

namespace orvena::audio_io {
namespace {

using namespace std::chrono_literals;
using testing::advance;
using testing::sim::DeviceFormat;
using testing::sim::SinkKind;
using testing::sim::SourceKind;

// Rounding up matters when periods are multiplied: three give 32,000,001 ns, just past the third
// buffer at 32,000,000 ns, while 10,666,666 would stop 2 ns short and lose that callback.
constexpr std::uint64_t kPeriodNs = 10'666'667;  // 512 frames at 48 kHz, rounded

class StreamTest : public ::testing::Test {
 protected:
  // The devices differ on purpose: a 16-bit microphone fed by the test, a default output that
  // records what it plays, and an input that offers a continuous rate range instead of separate
  // rates.
  void SetUp() override {
    testing::sim::SimulatedSystemConfig config;
    config.devices.push_back({.name = "USB Mic", .input_channels = 2, .format = DeviceFormat::kI16,
                              .max_buffer_frames = 2048, .source = {.kind = SourceKind::kFed}});
    config.devices.push_back({.name = "Headphones", .output_channels = 2, .default_output = true,
                              .sink = {.kind = SinkKind::kMemory, .seconds = 2.0}});
    config.devices.push_back({.name = "Wide Mic", .input_channels = 1, .available_rates = {{8000, 96000}}});
    system_ = testing::install_stepped(config);
  }
  // Streams are locals of the test body and are gone by now, so a nonzero count means a leaked
  // resource. The clock is a process-wide instance, hence an injected time failure is cleared
  // here, and pending notifications are drained before counting.
  void TearDown() override {
    coreaudio::HostClock::instance().fail_timebase_info(KERN_SUCCESS);
    coreaudio::flush_notifications();
    EXPECT_EQ(coreaudio::live_audio_units(), 0U);
    EXPECT_EQ(coreaudio::property_listener_count(), 0U);
    EXPECT_EQ(coreaudio::running_device_io_count(), 0U);
  }
  // The false flag marks the device as not obtained as the system default, so streams built on it
  // do register a device-lost listener.
  Device named(const char* name) const { return Device{system_->device(name)->id(), false}; }

  std::shared_ptr<testing::sim::SimulatedSystem> system_;
};

// Filled by ramp_writer's callback. `next` carries the ramp across buffers, so a dropped, repeated
// or reordered buffer shows up as a jump in the captured samples.
struct OutputLog {
  std::vector<OutputCallbackInfo> calls;
  std::vector<std::size_t> lengths;
  float next = 0.0F;
};

// Returns a callback that writes a rising ramp and logs its calls. It holds a reference, so the
// log must outlive the stream. Reserving 512 entries keeps push_back from allocating on the I/O
// thread for about 5.4 s of 512-frame buffers. The step of 1/65536 is a power of two, so the
// repeated additions stay exact at the lengths used here and can be compared with ==.
OutputDataCallback ramp_writer(OutputLog& log) {
  log.calls.reserve(512);
  log.lengths.reserve(512);
  return [&log](Data& data, const OutputCallbackInfo& info) {
    for (float& sample : data.as_slice<float>()) {
      sample = log.next;
      log.next += 1.0F / 65536.0F;
    }
    log.calls.push_back(info);
    log.lengths.push_back(data.len());
  };
}

TEST_F(StreamTest, OutputCallbacksFillInterleavedBuffersWithPlaybackInstants) {
  OutputLog log;
  std::vector<StreamError> errors;
  auto stream = build_output_stream_raw(named("Headphones"), {2, 48000, BufferSize::Default()}, SampleFormat::F32,
                                        ramp_writer(log), [&](StreamError e) { errors.push_back(e); });
  ASSERT_TRUE(stream) << stream.error().to_string();
  EXPECT_TRUE(stream->play());  // already playing: nothing to do
  advance(100ms);
  // 100 ms / 10.667 ms = 9.375, so nine whole buffers have been requested.
  ASSERT_EQ(log.calls.size(), 9U);
  for (std::size_t i = 0; i < log.calls.size(); ++i) {
    EXPECT_EQ(log.lengths[i], 1024U);
    const std::int64_t callback = log.calls[i].callback.as_nanos();
    // The simulated clock starts at 1 s and the first callback comes one period later: i = 0 gives
    // 1,010,666,667 ns and i = 2 gives 1,032,000,000 ns. Rounding the whole product avoids adding
    // up a rounding error per period.
    EXPECT_EQ(callback, 1'000'000'000 + std::llround(static_cast<double>(i + 1) * 512 * 1e9 / 48000));
    // Playback lies one buffer ahead of the callback: 512 / 48000 s, rounded to whole nanoseconds.
    EXPECT_EQ(log.calls[i].playback.as_nanos() - callback, 10'666'667);
  }
  const std::vector<float> played = system_->device("Headphones")->captured();
  ASSERT_EQ(played.size(), 9U * 1024U);
  for (std::size_t i = 0; i < played.size(); ++i) ASSERT_EQ(played[i], static_cast<float>(i) / 65536.0F);
  EXPECT_TRUE(errors.empty());
}

TEST_F(StreamTest, InputCallbacksDeliverTheDeviceSamplesInTheStreamFormat) {
  // Exact 16-bit values survive the float path unchanged.
  std::vector<float> fed(2 * 512 * 3);
  // The values run from -1000 to 999 and repeat every 2000 samples. Dividing by 32768 is exact in
  // float, so i = 2500 feeds -500 / 32768 and must come back as exactly -500.
  for (std::size_t i = 0; i < fed.size(); ++i) fed[i] = static_cast<float>(static_cast<int>(i % 2000) - 1000) / 32768.0F;
  system_->device("USB Mic")->feed(fed);
  std::vector<std::int16_t> received;
  received.reserve(fed.size());
  std::vector<InputCallbackInfo> infos;
  infos.reserve(8);
  auto stream = build_input_stream_raw(
      named("USB Mic"), {2, 48000, BufferSize::Default()}, SampleFormat::I16,
      [&](const Data& data, const InputCallbackInfo& info) {
        for (std::int16_t s : data.as_slice<std::int16_t>()) received.push_back(s);
        infos.push_back(info);
      },
      [](StreamError) {});
  ASSERT_TRUE(stream) << stream.error().to_string();
  advance(std::chrono::nanoseconds(3 * kPeriodNs));
  ASSERT_EQ(received.size(), fed.size());
  for (std::size_t i = 0; i < fed.size(); ++i) ASSERT_EQ(received[i], static_cast<int>(i % 2000) - 1000) << i;
  ASSERT_EQ(infos.size(), 3U);
  // Capture lies one buffer before the callback, mirroring the playback offset of an output
  // stream.
  EXPECT_EQ(infos[0].callback.as_nanos() - infos[0].capture.as_nanos(), 10'666'667);
}

// The input procedure reads the stream format again only when the buffer
// size changes (not for the first buffer, which has the size the stream was
// built for), and its render buffer already has room for the largest buffer
// the device allows: growing to it allocates nothing on the I/O thread.
TEST_F(StreamTest, InputBufferFollowsADeviceBufferSizeChange) {
  std::vector<std::size_t> lengths;
  // Room for more buffers than the test produces, so that the callback's own push_back does not
  // count as an allocation on the I/O thread.
  lengths.reserve(16);
  // The counter is cumulative, so the checks below compare against this starting value.
  const std::size_t reads = coreaudio::property_reads_in_callbacks();
  auto stream = build_input_stream_raw(
      named("USB Mic"), {2, 48000, BufferSize::Default()}, SampleFormat::F32,
      [&](const Data& data, const InputCallbackInfo&) { lengths.push_back(data.len()); }, [](StreamError) {});
  ASSERT_TRUE(stream);
  const std::uint64_t allocations = orvena::testing::realtime_allocation_count();
  advance(std::chrono::nanoseconds(3 * kPeriodNs));
  EXPECT_EQ(coreaudio::property_reads_in_callbacks(), reads) << "the built size needs no new reading";
  const AudioObjectPropertyAddress size_address{kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal,
                                                kAudioObjectPropertyElementMain};
  const UInt32 frames = 2048;  // the device's largest
  ASSERT_EQ(AudioObjectSetPropertyData(system_->device("USB Mic")->id(), &size_address, 0, nullptr, 4, &frames), 0);
  advance(100ms);
  // A 2048-frame buffer lasts about 42.7 ms, so 100 ms has room for two of them after the three
  // small ones. Lengths count samples: 512 x 2 = 1024 before the change, 2048 x 2 = 4096 after it.
  ASSERT_GE(lengths.size(), 4U);
  EXPECT_EQ(lengths.front(), 1024U);
  EXPECT_EQ(lengths.back(), 4096U);
  EXPECT_EQ(coreaudio::property_reads_in_callbacks(), reads + 1);
  EXPECT_EQ(orvena::testing::realtime_allocation_count(), allocations);
}

// Checks both directions of the switch. The I/O count must be zero as soon as pause() returns,
// without advancing time, and the later 50 ms must add no call to the four or so made before.
TEST_F(StreamTest, PauseStopsCallbacksAndPlayResumes) {
  OutputLog log;
  auto stream = build_output_stream_raw(named("Headphones"), {2, 48000, BufferSize::Default()}, SampleFormat::F32,
                                        ramp_writer(log), [](StreamError) {});
  ASSERT_TRUE(stream);
  advance(50ms);
  const std::size_t before = log.calls.size();
  ASSERT_TRUE(stream->pause());
  EXPECT_FALSE(stream->is_playing());
  EXPECT_EQ(coreaudio::running_device_io_count(), 0U);
  advance(50ms);
  EXPECT_EQ(log.calls.size(), before);
  ASSERT_TRUE(stream->play());
  advance(50ms);
  EXPECT_GT(log.calls.size(), before);
}

// The size is applied to the device itself, not just to the stream, so it is read back from the
// simulated device.
TEST_F(StreamTest, FixedBufferSizeInsideTheRangeIsApplied) {
  auto stream = build_output_stream_raw(named("Headphones"), {2, 48000, BufferSize::Fixed(256)}, SampleFormat::F32,
                                        [](Data&, const OutputCallbackInfo&) {}, [](StreamError) {});
  ASSERT_TRUE(stream);
  EXPECT_EQ(system_->device("Headphones")->buffer_frames(), 256U);
}

// Each case makes the build fail for a different reason, and after each one the unit, listener and
// I/O counts must be back at zero. This covers undoing a partly finished build, including one that
// has already registered its listener.
TEST_F(StreamTest, FailedBuildsLeaveNothingBehind) {
  struct Case {
    const char* name;
    bool input;
    const char* device;
    StreamConfig config;
    SampleFormat format;
    BuildStreamError::Kind expected;
  };
  const Case cases[] = {
      {"fixed size above the range", false, "Headphones", {2, 48000, BufferSize::Fixed(8192)}, SampleFormat::F32,
       BuildStreamError::Kind::StreamConfigNotSupported},
      {"unsigned 16-bit fails the read-back check", false, "Headphones", {2, 48000, BufferSize::Default()},
       SampleFormat::U16, BuildStreamError::Kind::StreamConfigNotSupported},
      {"rate the device cannot run (start fails after the listener)", false, "Headphones",
       {2, 44100, BufferSize::Default()}, SampleFormat::F32, BuildStreamError::Kind::StreamConfigNotSupported},
      {"continuous range only", true, "Wide Mic", {1, 44100, BufferSize::Default()}, SampleFormat::F32,
       BuildStreamError::Kind::StreamConfigNotSupported},
      {"input fixed size below the range", true, "USB Mic", {2, 48000, BufferSize::Fixed(8)}, SampleFormat::I16,
       BuildStreamError::Kind::StreamConfigNotSupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool called = false;
    auto stream = c.input ? build_input_stream_raw(named(c.device), c.config, c.format,
                                                   [&](const Data&, const InputCallbackInfo&) { called = true; },
                                                   [](StreamError) {})
                          : build_output_stream_raw(named(c.device), c.config, c.format,
                                                    [&](Data&, const OutputCallbackInfo&) { called = true; },
                                                    [](StreamError) {});
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().kind, c.expected);
    EXPECT_EQ(coreaudio::live_audio_units(), 0U);
    EXPECT_EQ(coreaudio::property_listener_count(), 0U);
    EXPECT_EQ(coreaudio::running_device_io_count(), 0U);
    // Longer than one 512-frame period, so a unit left running would have called back by now.
    advance(20ms);
    EXPECT_FALSE(called);
  }
}

TEST_F(StreamTest, BuildOnAnUnpluggedDeviceFailsAsNotAvailable) {
  // Taken before the unplug, so that the failure comes from the build and not from looking the
  // device up by name.
  const Device mic = named("USB Mic");
  system_->device("USB Mic")->unplug();
  auto stream = build_input_stream_raw(mic, {2, 48000, BufferSize::Default()}, SampleFormat::I16,
                                       [](const Data&, const InputCallbackInfo&) {}, [](StreamError) {});
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().kind, BuildStreamError::Kind::DeviceNotAvailable);
}

// `callbacks` is atomic because the I/O thread increments it; `errors` is filled on the
// notification thread and read after the flush. Losing the device pauses the stream but keeps its
// listener, which the second half relies on.
TEST_F(StreamTest, LostDevicePausesTheStreamAndReportsOncePerNotification) {
  std::vector<StreamError> errors;
  std::atomic<int> callbacks{0};
  auto stream = build_input_stream_raw(
      named("USB Mic"), {2, 48000, BufferSize::Default()}, SampleFormat::I16,
      [&](const Data&, const InputCallbackInfo&) { ++callbacks; }, [&](StreamError e) { errors.push_back(e); });
  ASSERT_TRUE(stream);
  EXPECT_EQ(coreaudio::property_listener_count(), 1U);
  advance(30ms);
  system_->device("USB Mic")->unplug();
  coreaudio::flush_notifications();
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_EQ(errors[0], StreamError::device_not_available());
  EXPECT_EQ(errors[0].to_string(), "The requested device is no longer available. For example, it has been unplugged.");
  EXPECT_FALSE(stream->is_playing());
  const int seen = callbacks;
  advance(50ms);
  EXPECT_EQ(callbacks, seen);
  // A repeated notification is reported again although the stream is already paused: errors are
  // not merged, so the count goes from one to two. Playing again on the lost device must fail.
  system_->device("USB Mic")->notify(kAudioDevicePropertyDeviceIsAlive);
  coreaudio::flush_notifications();
  EXPECT_EQ(errors.size(), 2U);
  auto replay = stream->play();
  ASSERT_FALSE(replay);
}

// Uses the same device id that named() would give, but with the default flag set. That flag alone
// decides that no listener is registered, so the unplug reaches no error callback.
TEST_F(StreamTest, DefaultDeviceStreamHasNoDeviceLostListener) {
  bool error = false;
  auto stream = build_output_stream_raw(Device{system_->device("Headphones")->id(), true},
                                        {2, 48000, BufferSize::Default()}, SampleFormat::F32,
                                        [](Data&, const OutputCallbackInfo&) {}, [&](StreamError) { error = true; });
  ASSERT_TRUE(stream);
  EXPECT_EQ(coreaudio::property_listener_count(), 0U);
  system_->device("Headphones")->unplug();
  coreaudio::flush_notifications();
  EXPECT_FALSE(error);
}

// The inner scope drops the last handle before the unplug, while `error` stays alive outside it,
// so a late callback would be seen as a changed flag.
TEST_F(StreamTest, DroppedStreamIgnoresALateNotification) {
  bool error = false;
  {
    auto stream = build_output_stream_raw(named("Headphones"), {2, 48000, BufferSize::Default()}, SampleFormat::F32,
                                          [](Data&, const OutputCallbackInfo&) {}, [&](StreamError) { error = true; });
    ASSERT_TRUE(stream);
  }
  system_->device("Headphones")->unplug();
  coreaudio::flush_notifications();
  EXPECT_FALSE(error);
}

TEST_F(StreamTest, FailingTimeConversionReportsAndSkipsTheBuffer) {
  int data_calls = 0;
  std::vector<StreamError> errors;
  auto stream = build_output_stream_raw(named("Headphones"), {2, 48000, BufferSize::Default()}, SampleFormat::F32,
                                        [&](Data&, const OutputCallbackInfo&) { ++data_calls; },
                                        [&](StreamError e) { errors.push_back(e); });
  ASSERT_TRUE(stream);
  // Injected after the build, so the stream starts normally and the conversion fails inside the
  // I/O callback. One period then yields one error and no data call; the 5 in the message is
  // KERN_FAILURE.
  coreaudio::HostClock::instance().fail_timebase_info(KERN_FAILURE);
  advance(std::chrono::nanoseconds(kPeriodNs));
  EXPECT_EQ(data_calls, 0);
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_EQ(errors[0].kind, StreamError::Kind::BackendSpecific);
  EXPECT_EQ(errors[0].to_string(), "A backend-specific error has occurred: 5");
}

// Ticks are scaled by 125 / 3, so 3,000,000,000 ticks become 125,000,000,000 ns, which is 125 s
// with no remainder.
TEST_F(StreamTest, HostTimeConversionUsesTheTimebase) {
  coreaudio::HostClock::instance().set_timebase(125, 3);
  auto instant = host_time_to_stream_instant(3'000'000'000ULL);
  ASSERT_TRUE(instant);
  EXPECT_EQ(instant->secs, 125);
  EXPECT_EQ(instant->nanos, 0U);
  // The timebase belongs to the shared clock and TearDown does not reset it, so it goes back to
  // one tick per nanosecond here.
  coreaudio::HostClock::instance().set_timebase(1, 1);
}

TEST_F(StreamTest, SteadyStateSecondAllocatesNothing) {
  // Two seconds of stereo input, enough for the 1.1 s the test runs.
  std::vector<float> fed(2 * 48000 * 2, 0.25F);
  system_->device("USB Mic")->feed(fed);
  std::uint64_t samples_in = 0;
  auto input = build_input_stream_raw(
      named("USB Mic"), {2, 48000, BufferSize::Default()}, SampleFormat::I16,
      [&](const Data& data, const InputCallbackInfo&) { samples_in += data.len(); }, [](StreamError) {});
  ASSERT_TRUE(input);
  float phase = 0.0F;
  auto output = build_output_stream_raw(named("Headphones"), {2, 48000, BufferSize::Default()}, SampleFormat::I32,
                                        [&](Data& data, const OutputCallbackInfo&) {
                                          for (std::int32_t& s : data.as_slice<std::int32_t>()) {
                                            s = f32_to_i32(std::sin(phase));
                                            phase += 0.01F;
                                          }
                                        },
                                        [](StreamError) {});
  ASSERT_TRUE(output);
  advance(100ms);
  // Taken after 100 ms of running, so allocations made while the streams start up are left out and
  // the following second must add none.
  const std::uint64_t before = orvena::testing::realtime_allocation_count();
  advance(1s);
  EXPECT_EQ(orvena::testing::realtime_allocation_count(), before);
  // Guards against passing because nothing ran: 1.1 s holds 103 whole buffers of 1024 samples,
  // about 105,000, well above the limit.
  EXPECT_GT(samples_in, 90'000U);
}

}  // namespace
}  // namespace orvena::audio_io
