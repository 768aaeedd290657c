/*
 * Runs audio units against a simulated system with one input and one output device, checking
 * component lookup, property checks, sample conversion and start and stop behaviour. The streaming
 * tests share one path: make_unit() binds a unit to a device, the test sets a client format and a
 * callback, starts the unit, then steps the host clock by one device cycle. Results come back
 * through the output device's captured samples or through a state struct whose address is the
 * callback's ref con, so that struct must outlive the running unit. Units have to be disposed
 * before a test ends, because TearDown counts the live ones.
 */
#include "platform/coreaudio/audio_unit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/coreaudio/audio_hardware.h"
#include "platform/coreaudio/host_time.h"
#include "platform/coreaudio/sim/simulated_system.h"

namespace orvena::coreaudio {
namespace {

using namespace std::chrono_literals;

// Describes packed interleaved PCM with one frame per packet, so the packet and frame sizes are
// equal: 16 bits and 2 channels give 4 bytes for both, 24 bits and 2 channels give 6.
AudioStreamBasicDescription pcm(Float64 rate, UInt32 channels, AudioFormatFlags flags, UInt32 bits) {
  const UInt32 bytes = bits == 24 ? 3 : bits / 8;
  return {rate, kAudioFormatLinearPCM, flags, bytes * channels, 1, bytes * channels, channels, bits, 0};
}

// Neither the float nor the signed flag means unsigned integer samples, which is how the format
// table below asks for "unsigned 16".
constexpr AudioFormatFlags kFloat = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
constexpr AudioFormatFlags kSigned = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;

class AudioUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the devices are installed and started: the tests move time themselves with
    // advance(), so the number of I/O cycles does not depend on real time.
    HostClock::instance().use_stepped();
    sim::SimulatedSystemConfig config;
    // The source plays what a test passes to feed(), so input samples are known exactly.
    config.devices.push_back({.name = "Mic", .input_channels = 2, .buffer_frames = 64,
                              .source = {.kind = sim::SourceKind::kFed}});
    // The sink keeps what was played for captured() to return. This is also the default output,
    // which the default output unit is expected to pick.
    config.devices.push_back({.name = "Out", .output_channels = 2, .buffer_frames = 64, .default_output = true,
                              .sink = {.kind = sim::SinkKind::kMemory, .seconds = 1.0}});
    system_ = sim::install_simulated_system(config);
  }
  void TearDown() override {
    // A unit left undisposed, or a device still doing I/O, fails the test here even if its own
    // checks passed.
    EXPECT_EQ(live_audio_units(), 0U);
    EXPECT_EQ(running_device_io_count(), 0U);
  }

  // Returns an initialized but stopped unit that the caller must pass to dispose(). Failed steps
  // are recorded with EXPECT, so the function carries on and still returns the unit.
  AudioUnit make_unit(OSType subtype, AudioDeviceID device, bool input) {
    const AudioComponentDescription description{kAudioUnitType_Output, subtype, kAudioUnitManufacturer_Apple, 0, 0};
    AudioComponent component = AudioComponentFindNext(nullptr, &description);
    EXPECT_NE(component, nullptr);
    AudioUnit unit = nullptr;
    EXPECT_EQ(AudioComponentInstanceNew(component, &unit), 0);
    EXPECT_EQ(AudioUnitInitialize(unit), 0);
    // Capture needs element 1 switched on and element 0 switched off, since the input device has
    // no output channels. This is done before the device is chosen.
    if (input) {
      const UInt32 on = 1;
      const UInt32 off = 0;
      EXPECT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, &on, 4), 0);
      EXPECT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, &off, 4), 0);
    }
    EXPECT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &device, 4),
              0);
    return unit;
  }
  // Statuses are ignored so that this also serves units that were never started or never
  // initialized.
  static void dispose(AudioUnit unit) {
    AudioOutputUnitStop(unit);
    AudioUnitUninitialize(unit);
    AudioComponentInstanceDispose(unit);
  }

  std::shared_ptr<sim::SimulatedSystem> system_;
};

TEST_F(AudioUnitTest, ComponentsMatchOnNonZeroFields) {
  const AudioComponentDescription any_output{kAudioUnitType_Output, 0, 0, 0, 0};
  AudioComponent first = AudioComponentFindNext(nullptr, &any_output);
  AudioComponent second = AudioComponentFindNext(first, &any_output);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // With only the type given, the zero fields match anything; exactly two components qualify, and
  // the search ends with null.
  EXPECT_EQ(AudioComponentFindNext(second, &any_output), nullptr);
  const AudioComponentDescription effect{'aufx', 0, 0, 0, 0};
  EXPECT_EQ(AudioComponentFindNext(nullptr, &effect), nullptr);
}

TEST_F(AudioUnitTest, DefaultOutputUnitFollowsTheDefaultDeviceAndHasNoInput) {
  const AudioComponentDescription description{kAudioUnitType_Output, kAudioUnitSubType_DefaultOutput,
                                              kAudioUnitManufacturer_Apple, 0, 0};
  AudioUnit unit = nullptr;
  ASSERT_EQ(AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &description), &unit), 0);
  // No device was set and the unit is not yet initialized, so the value read here is the unit's
  // own choice.
  AudioDeviceID device = 0;
  UInt32 size = sizeof device;
  ASSERT_EQ(AudioUnitGetProperty(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &device,
                                 &size),
            0);
  EXPECT_EQ(device, system_->device("Out")->id());
  const UInt32 on = 1;
  EXPECT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, &on, 4),
            kAudioUnitErr_InvalidProperty);
  dispose(unit);
}

TEST_F(AudioUnitTest, StreamFormatsAreCheckedWhenSet) {
  AudioUnit unit = make_unit(kAudioUnitSubType_HALOutput, system_->device("Out")->id(), false);
  struct Case {
    const char* name;
    AudioStreamBasicDescription format;
    OSStatus status;
  };
  AudioStreamBasicDescription non_interleaved = pcm(48000, 2, kFloat | kAudioFormatFlagIsNonInterleaved, 32);
  AudioStreamBasicDescription wrong_bytes = pcm(48000, 2, kSigned, 16);
  // Two 16-bit channels need 4 bytes per frame, so 6 contradicts the other fields.
  wrong_bytes.mBytesPerFrame = 6;
  AudioStreamBasicDescription not_pcm = pcm(48000, 2, kFloat, 32);
  not_pcm.mFormatID = 'aac ';
  const Case cases[] = {
      {"float 32", pcm(48000, 2, kFloat, 32), 0},
      {"signed 16", pcm(48000, 2, kSigned, 16), 0},
      {"signed 24 packed", pcm(48000, 2, kSigned, 24), 0},
      {"unsigned 16", pcm(48000, 2, kAudioFormatFlagIsPacked, 16), 0},
      {"float 16", pcm(48000, 2, kFloat, 16), kAudioUnitErr_FormatNotSupported},
      {"non-interleaved", non_interleaved, kAudioUnitErr_FormatNotSupported},
      {"bytes per frame inconsistent", wrong_bytes, kAudioUnitErr_FormatNotSupported},
      {"not linear PCM", not_pcm, kAudioUnitErr_FormatNotSupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 40 is the size of the format struct: one 8-byte rate and eight 4-byte fields.
    EXPECT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &c.format, 40),
              c.status);
  }
  dispose(unit);
}

// The pattern must not be empty, because the callback takes the frame index modulo its size.
struct RenderState {
  std::vector<std::int16_t> pattern;
};

OSStatus render_i16_mono(void* ref, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32 frames,
                         AudioBufferList* data) {
  auto* state = static_cast<RenderState*>(ref);
  auto* out = static_cast<std::int16_t*>(data->mBuffers[0].mData);
  // With a mono client format one frame is one sample, so `frames` is also the number of samples
  // to write.
  for (UInt32 i = 0; i < frames; ++i) out[i] = state->pattern[i % state->pattern.size()];
  return noErr;
}

TEST_F(AudioUnitTest, ClientSamplesAreConvertedAndMappedToDeviceChannels) {
  AudioUnit unit = make_unit(kAudioUnitSubType_HALOutput, system_->device("Out")->id(), false);
  const AudioStreamBasicDescription mono16 = pcm(48000, 1, kSigned, 16);
  ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &mono16, 40), 0);
  RenderState state{{16384, -32768, 0, 32767}};
  const AURenderCallbackStruct callback{render_i16_mono, &state};
  ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &callback,
                                 sizeof callback),
            0);
  ASSERT_EQ(AudioOutputUnitStart(unit), 0);
  // 64 frames at 48000 Hz last 1333333.3 ns; rounding up lets the cycle complete.
  HostClock::instance().advance(std::chrono::nanoseconds(1'333'334));  // one 64-frame cycle
  dispose(unit);
  const std::vector<float> played = system_->device("Out")->captured();
  ASSERT_EQ(played.size(), 128U);
  // Client channel 0 goes to device channel 0; device channel 1 has no client channel.
  EXPECT_EQ(played[0], 0.5F);
  // The capture is interleaved stereo, so frame n sits at index 2n: 16384 / 32768 gives 0.5 at
  // index 0, and the fourth pattern value lands at index 6.
  EXPECT_EQ(played[1], 0.0F);
  EXPECT_EQ(played[2], -1.0F);
  EXPECT_EQ(played[6], 32767.0F / 32768.0F);
}

struct InputState {
  AudioUnit unit;
  std::vector<std::int32_t> received;
  // Starts as a non-zero status, so a callback that never ran cannot pass for a successful render.
  OSStatus render_status = 1;
};

OSStatus input_i32(void* ref, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time, UInt32 bus,
                   UInt32 frames, AudioBufferList*) {
  auto* state = static_cast<InputState*>(ref);
  std::int32_t samples[4096];
  // A stereo 32-bit frame takes 8 bytes, so 64 frames make 512. The array holds at most 2048 such
  // frames, well above the device's 64-frame buffer.
  AudioBufferList list{1, {{2, static_cast<UInt32>(frames * 8), samples}}};
  state->render_status = AudioUnitRender(state->unit, flags, time, bus, frames, &list);
  if (state->render_status == noErr) state->received.insert(state->received.end(), samples, samples + frames * 2);
  return noErr;
}

TEST_F(AudioUnitTest, InputIsRenderedInTheClientFormatInsideTheCallback) {
  const float fed[] = {0.5F, -0.5F, 0.25F, 1.0F};
  // Four interleaved samples make two stereo frames; the other 62 frames of the cycle should be
  // silent.
  system_->device("Mic")->feed(fed);
  InputState state;
  // One cycle delivers 128 samples, so the insert in the callback does not need to allocate on the
  // I/O thread.
  state.received.reserve(256);
  state.unit = make_unit(kAudioUnitSubType_HALOutput, system_->device("Mic")->id(), true);
  const AudioStreamBasicDescription stereo32 = pcm(48000, 2, kSigned, 32);
  ASSERT_EQ(AudioUnitSetProperty(state.unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &stereo32, 40),
            0);
  const AURenderCallbackStruct callback{input_i32, &state};
  ASSERT_EQ(AudioUnitSetProperty(state.unit, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0,
                                 &callback, sizeof callback),
            0);
  std::int32_t outside[128];
  AudioBufferList list{1, {{2, sizeof outside, outside}}};
  // The buffer and bus are those a 64-frame cycle would use; the call is refused because no input
  // callback is running.
  EXPECT_EQ(AudioUnitRender(state.unit, nullptr, nullptr, 1, 64, &list), kAudioUnitErr_CannotDoInCurrentContext);
  ASSERT_EQ(AudioOutputUnitStart(state.unit), 0);
  HostClock::instance().advance(std::chrono::nanoseconds(1'333'334));
  dispose(state.unit);
  EXPECT_EQ(state.render_status, noErr);
  ASSERT_EQ(state.received.size(), 128U);
  EXPECT_EQ(state.received[0], 1073741824);
  EXPECT_EQ(state.received[1], -1073741824);
  // Full scale is 2^31, so 0.5 becomes 1073741824, while 1.0 would be one past the largest 32-bit
  // value and is clamped to 2147483647.
  EXPECT_EQ(state.received[3], 2147483647);
  EXPECT_EQ(state.received[4], 0);  // nothing more was fed
}

TEST_F(AudioUnitTest, StartFailsForARateOtherThanTheDevices) {
  AudioUnit unit = make_unit(kAudioUnitSubType_HALOutput, system_->device("Out")->id(), false);
  const AudioStreamBasicDescription other_rate = pcm(44100, 2, kFloat, 32);
  // Setting the format succeeds, because the rate is compared with the device's only at start.
  ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &other_rate, 40), 0);
  EXPECT_EQ(AudioOutputUnitStart(unit), kAudioUnitErr_FormatNotSupported);
  dispose(unit);
}

struct Blocking {
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
};

OSStatus blocking_render(void* ref, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32,
                         AudioBufferList*) {
  auto* blocking = static_cast<Blocking*>(ref);
  // Only the first call blocks; later cycles see true and return at once.
  if (!blocking->entered.exchange(true)) {
    blocking->entered.notify_all();
    // Returns immediately if release is already true, so a release that comes before this wait is
    // not lost.
    blocking->release.wait(false);
    blocking->finished = true;
  }
  return noErr;
}

TEST_F(AudioUnitTest, StopWaitsForTheCallbackInFlight) {
  AudioUnit unit = make_unit(kAudioUnitSubType_HALOutput, system_->device("Out")->id(), false);
  const AudioStreamBasicDescription stereo = pcm(48000, 2, kFloat, 32);
  ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &stereo, 40), 0);
  Blocking blocking;
  const AURenderCallbackStruct callback{blocking_render, &blocking};
  ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &callback,
                                 sizeof callback),
            0);
  ASSERT_EQ(AudioOutputUnitStart(unit), 0);
  // The clock is stepped on its own thread so that the test thread stays free to release the
  // callback even if advance() waits for the cycle.
  std::thread clock([] { HostClock::instance().advance(std::chrono::nanoseconds(1'333'334)); });
  // From here on a callback is known to have been entered, and it cannot finish before release is
  // set below.
  blocking.entered.wait(false);
  std::thread stopper([&] {
    EXPECT_EQ(AudioOutputUnitStop(unit), 0);
    EXPECT_TRUE(blocking.finished.load());
  });
  blocking.release = true;
  blocking.release.notify_all();
  // Both threads use locals of this test, so they are joined before the unit is disposed and
  // `blocking` goes out of scope.
  stopper.join();
  clock.join();
  dispose(unit);
}

}  // namespace
}  // namespace orvena::coreaudio
