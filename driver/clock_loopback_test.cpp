// The devices' clock and the loopback ring, driven through the interface
// table on the stepped host clock: where frames land in the ring, which reads
// see them, zero time stamps, I/O start and stop, and the two-step rate change.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "driver/driver_test_support.h"
#include "platform/libsystem/dispatch.h"

namespace orvena::driver {
namespace {

using testing::address;
using testing::LoadedDriver;

// Device and stream ids interleave: 2 and 5 are devices, 3 and 4 their streams. The tests rely on
// this to pass an id that exists but is no device.
constexpr AudioObjectID kMic = 2;
constexpr AudioObjectID kMicStream = 3;
constexpr AudioObjectID kOut = 5;
constexpr AudioObjectID kOutStream = 4;
// Both the ring length and the distance between zero time stamps, in frames.
constexpr UInt32 kPeriod = 16384;

// A frame value that names its sample time: left t + 0.25, right -(t + 0.25).
float left_at(Float64 t) { return static_cast<float>(t + 0.25); }

// Interleaved stereo. The quarter in each value keeps even frame 0 distinct from silence, and
// quarters stay exact in a float up to 2^22 frames, so reads can be compared with plain equality.
std::vector<float> frames_from(Float64 start, UInt32 count, float offset = 0.0f) {
  std::vector<float> frames(2 * static_cast<std::size_t>(count));
  for (UInt32 k = 0; k < count; ++k) {
    frames[2 * k] = left_at(start + k) + offset;
    frames[2 * k + 1] = -(left_at(start + k) + offset);
  }
  return frames;
}

// The host clock is taken as one tick per nanosecond: 48000 Hz gives 20833.33 ticks a frame, so
// the result must stay fractional until whole periods are added up.
Float64 host_ticks_per_frame(Float64 rate) { return 1e9 / rate; }

class ClockLoopback : public ::testing::Test {
 protected:
  AudioServerPlugInDriverRef driver() const { return loaded.driver; }

  // Takes the frames by value because the I/O buffer is passed as mutable memory. A count of 0
  // means the whole vector. The status is returned, so callers assert it themselves.
  OSStatus write(Float64 output_time, std::vector<float> frames, UInt32 frame_count = 0) {
    AudioServerPlugInIOCycleInfo cycle{};
    cycle.mOutputTime.mSampleTime = output_time;
    if (frame_count == 0) frame_count = static_cast<UInt32>(frames.size() / 2);
    return (*driver())->DoIOOperation(driver(), kOut, kOutStream, 0, kAudioServerPlugInIOOperationWriteMix,
                                      frame_count, &cycle, frames.data(), nullptr);
  }

  // The buffer starts out holding `fill`, so a test can tell silence the driver wrote from frames
  // it never touched.
  std::vector<float> read(Float64 input_time, UInt32 frame_count, float fill = 99.0f) {
    std::vector<float> frames(2 * static_cast<std::size_t>(frame_count), fill);
    AudioServerPlugInIOCycleInfo cycle{};
    cycle.mInputTime.mSampleTime = input_time;
    EXPECT_EQ((*driver())->DoIOOperation(driver(), kMic, kMicStream, 0, kAudioServerPlugInIOOperationReadInput,
                                         frame_count, &cycle, frames.data(), nullptr),
              0);
    return frames;
  }

  struct ZeroStamp {
    Float64 sample;
    UInt64 host;
    UInt64 seed;
  };
  // Either device may be asked, since both follow one timeline; a test names the microphone only
  // to prove that.
  ZeroStamp zero_stamp(AudioObjectID device = kOut) {
    ZeroStamp stamp{};
    EXPECT_EQ((*driver())->GetZeroTimeStamp(driver(), device, 0, &stamp.sample, &stamp.host, &stamp.seed), 0);
    return stamp;
  }

  Float64 nominal_rate(AudioObjectID device) {
    const auto where = address(kAudioDevicePropertyNominalSampleRate);
    Float64 rate = 0;
    UInt32 size = 0;
    EXPECT_EQ((*driver())->GetPropertyData(driver(), device, 0, &where, 0, nullptr, 8, &size, &rate), 0);
    return rate;
  }

  // Status 0 means the request was accepted. With a host attached the new rate is in force only
  // after the control work has run.
  OSStatus set_nominal_rate(AudioObjectID device, Float64 rate) {
    const auto where = address(kAudioDevicePropertyNominalSampleRate);
    return (*driver())->SetPropertyData(driver(), device, 0, &where, 0, nullptr, 8, &rate);
  }

  UInt32 is_running(AudioObjectID device) {
    const auto where = address(kAudioDevicePropertyDeviceIsRunning);
    // 7 is neither 0 nor 1, so a property call that leaves the value alone fails the comparison.
    UInt32 running = 7;
    UInt32 size = 0;
    EXPECT_EQ((*driver())->GetPropertyData(driver(), device, 0, &where, 0, nullptr, 4, &size, &running), 0);
    return running;
  }

  // Checks each frame of a read: ring data (naming its time) inside
  // [data_from, data_until), silence elsewhere.
  void expect_window(const std::vector<float>& frames, Float64 start, Float64 data_from, Float64 data_until) {
    // The window is half open, and equal bounds ask for silence throughout. The first mismatch
    // ends the check and names its sample time.
    for (std::size_t k = 0; k < frames.size() / 2; ++k) {
      const Float64 t = start + static_cast<Float64>(k);
      const bool data = t >= data_from && t < data_until;
      ASSERT_EQ(frames[2 * k], data ? left_at(t) : 0.0f) << "t = " << t;
      ASSERT_EQ(frames[2 * k + 1], data ? -left_at(t) : 0.0f) << "t = " << t;
    }
  }

  // Every test gets its own fixture object, so none depends on the ring, rate or run counts
  // another has left behind.
  LoadedDriver loaded;
};

TEST_F(ClockLoopback, WriteWrapsAtTheRingEndAndReadsSeeOnlyWrittenFrames) {
  ASSERT_EQ((*driver())->StartIO(driver(), kOut, 0), 0);
  // 16000 + 512 passes the ring end at 16384: the first 384 frames fill slots 16000-16383 and the
  // last 128 start again at slot 0.
  ASSERT_EQ(write(16000, frames_from(16000, 512)), 0);
  // Frames 16384-16511 went to slots 0-127: a read of the times they shadow
  // (0-127) is outside the window and stays silent, their own times read back.
  expect_window(read(16200, 512), 16200, 16000, 16512);
  // This read crosses the ring end itself: 84 frames come from the tail and 116 from slot 0
  // onwards.
  expect_window(read(16300, 200), 16300, 16000, 16512);
  expect_window(read(0, 128), 0, 16000, 16512);
}

TEST_F(ClockLoopback, ReadsOnlyTheNewestRingLengthOfFrames) {
  ASSERT_EQ((*driver())->StartIO(driver(), kOut, 0), 0);
  // 34 writes of 500 frames; the last starts at 19500 and puts the end at 20000.
  for (Float64 t = 3000; t < 20000; t += 500) ASSERT_EQ(write(t, frames_from(t, 500)), 0);
  // 20000 - 16384 = 3616: older frames were overwritten and read as silence.
  expect_window(read(3400, 512), 3400, 3616, 20000);
  // Only the first 200 frames exist. Time 20000 maps to slot 3616, which still holds the frame of
  // time 3616, so the end has to be checked as well as the slot.
  expect_window(read(19800, 512), 19800, 3616, 20000);
}

TEST_F(ClockLoopback, ReadsBeforeAnyWriteAreSilent) {
  ASSERT_EQ((*driver())->StartIO(driver(), kMic, 0), 0);
  expect_window(read(0, 512), 0, 0, 0);
  // A reader one buffer behind a fresh timeline asks for negative times; these must give silence
  // too.
  expect_window(read(-512, 512), -512, 0, 0);
}

TEST_F(ClockLoopback, AnOlderWriteFillsTheRingWithoutMovingTheEndBack) {
  ASSERT_EQ((*driver())->StartIO(driver(), kOut, 0), 0);
  ASSERT_EQ(write(1000, frames_from(1000, 512)), 0);
  // This write ends at 512, before the end of 1512 that the first one set. Both ranges lie within
  // one ring length, so both stay readable.
  ASSERT_EQ(write(0, frames_from(0, 512)), 0);
  expect_window(read(0, 512), 0, 0, 512);
  expect_window(read(512, 488), 512, 0, 0);  // never written: the zeroed ring
  // Had the end moved back to 512, frames 1000-1511 would read as silence here.
  expect_window(read(1000, 1000), 1000, 1000, 1512);
}

TEST_F(ClockLoopback, FrameCountsAboveTheRingLengthAreClipped) {
  ASSERT_EQ((*driver())->StartIO(driver(), kOut, 0), 0);
  // Only the first 16384 frames are stored. Writing all 20000 would wrap and overwrite slots
  // 0-3615 with later frames.
  ASSERT_EQ(write(0, frames_from(0, 20000)), 0);
  const auto frames = read(0, 20000, 7.0f);
  for (UInt32 k = 0; k < 20000; ++k) {
    const float expected = k < kPeriod ? left_at(k) : 7.0f;  // the rest is not filled
    ASSERT_EQ(frames[2 * k], expected) << k;
  }
  // The end moved to 16384 only.
  expect_window(read(16383, 2), 16383, 0, 16384);
}

TEST_F(ClockLoopback, DoIOOperationChecksItsArgumentsAndIgnoresOtherCombinations) {
  ASSERT_EQ((*driver())->StartIO(driver(), kOut, 0), 0);
  AudioServerPlugInIOCycleInfo cycle{};
  std::vector<float> buffer(1024, 5.0f);
  // A driver reference is a pointer to a table pointer. This local copy leads to the same
  // functions but has another address, so it must be rejected by identity, not by the table it
  // points to.
  AudioServerPlugInDriverInterface* other_interface = *driver();
  const AudioServerPlugInDriverRef wrong = &other_interface;
  constexpr UInt32 kRead = kAudioServerPlugInIOOperationReadInput;
  constexpr UInt32 kWrite = kAudioServerPlugInIOOperationWriteMix;
  EXPECT_EQ((*driver())->DoIOOperation(wrong, kOut, kOutStream, 0, kWrite, 512, &cycle, buffer.data(), nullptr),
            kAudioHardwareBadObjectError);
  // Id 4 is a known object, but a stream; the device argument has to name a device.
  EXPECT_EQ((*driver())->DoIOOperation(driver(), kOutStream, kOutStream, 0, kWrite, 512, &cycle, buffer.data(), nullptr),
            kAudioHardwareBadObjectError);
  EXPECT_EQ((*driver())->DoIOOperation(driver(), kOut, kOutStream, 0, kWrite, 512, nullptr, buffer.data(), nullptr),
            kAudioHardwareBadObjectError);
  EXPECT_EQ((*driver())->DoIOOperation(driver(), kOut, kOutStream, 0, kWrite, 512, &cycle, nullptr, nullptr),
            kAudioHardwareBadObjectError);
  // Reads on the output device, writes on the microphone, mismatched streams
  // and other operations: status 0, nothing moves.
  struct Combination {
    AudioObjectID device;
    AudioObjectID stream;
    UInt32 operation;
  };
  for (const Combination& c : {Combination{kOut, kOutStream, kRead}, Combination{kMic, kMicStream, kWrite},
                               Combination{kOut, kMicStream, kWrite}, Combination{kMic, kOutStream, kRead},
                               Combination{kOut, kOutStream, kAudioServerPlugInIOOperationMixOutput}}) {
    EXPECT_EQ((*driver())->DoIOOperation(driver(), c.device, c.stream, 0, c.operation, 512, &cycle, buffer.data(),
                                         nullptr),
              0);
    // An ignored combination must not even silence the buffer, which a real read of the empty ring
    // would do.
    EXPECT_EQ(buffer, std::vector<float>(1024, 5.0f));
  }
  // The ring is still empty: had one of the ignored writes landed, times 0-511 would read 5.0.
  expect_window(read(0, 512), 0, 0, 0);
}

TEST_F(ClockLoopback, WillDoOnlyReadOnTheMicrophoneAndWriteOnTheOutput) {
  struct Case {
    AudioObjectID device;
    UInt32 operation;
    bool will_do;
  };
  const Case cases[] = {
      {kMic, kAudioServerPlugInIOOperationReadInput, true},   {kMic, kAudioServerPlugInIOOperationWriteMix, false},
      {kOut, kAudioServerPlugInIOOperationWriteMix, true},    {kOut, kAudioServerPlugInIOOperationReadInput, false},
      {kMic, kAudioServerPlugInIOOperationCycle, false},      {kOut, kAudioServerPlugInIOOperationMixOutput, false},
      {kMic, kAudioServerPlugInIOOperationConvertInput, false}};
  for (const Case& c : cases) {
    // 2 is neither true nor false, so both results must really be written. The in-place answer is
    // true even for operations the device will not do.
    Boolean will_do = 2;
    Boolean in_place = 2;
    EXPECT_EQ((*driver())->WillDoIOOperation(driver(), c.device, 0, c.operation, &will_do, &in_place), 0);
    EXPECT_EQ(will_do, c.will_do) << platform::four_char_text(c.operation) << " on " << c.device;
    EXPECT_EQ(in_place, true);
  }
  // Both result pointers are optional.
  EXPECT_EQ((*driver())->WillDoIOOperation(driver(), kMic, 0, kAudioServerPlugInIOOperationReadInput, nullptr, nullptr), 0);
  // Neither unknown ids nor the streams 3 and 4 pass for a device in any of these calls.
  for (const AudioObjectID other : {0u, 1u, 3u, 4u, 6u}) {
    Boolean will_do = false;
    EXPECT_EQ((*driver())->WillDoIOOperation(driver(), other, 0, kAudioServerPlugInIOOperationReadInput, &will_do,
                                             nullptr),
              kAudioHardwareBadObjectError);
    EXPECT_EQ((*driver())->BeginIOOperation(driver(), other, 0, kAudioServerPlugInIOOperationReadInput, 512, nullptr),
              kAudioHardwareBadObjectError);
    EXPECT_EQ((*driver())->EndIOOperation(driver(), other, 0, kAudioServerPlugInIOOperationReadInput, 512, nullptr),
              kAudioHardwareBadObjectError);
    EXPECT_EQ((*driver())->StartIO(driver(), other, 0), kAudioHardwareBadObjectError);
    EXPECT_EQ((*driver())->StopIO(driver(), other, 0), kAudioHardwareBadObjectError);
    Float64 sample = 0;
    UInt64 host = 0, seed = 0;
    EXPECT_EQ((*driver())->GetZeroTimeStamp(driver(), other, 0, &sample, &host, &seed), kAudioHardwareBadObjectError);
    EXPECT_EQ((*driver())->PerformDeviceConfigurationChange(driver(), other, 0, nullptr), kAudioHardwareBadObjectError);
  }
  EXPECT_EQ((*driver())->BeginIOOperation(driver(), kOut, 0, kAudioServerPlugInIOOperationWriteMix, 512, nullptr), 0);
  EXPECT_EQ((*driver())->EndIOOperation(driver(), kOut, 0, kAudioServerPlugInIOOperationWriteMix, 512, nullptr), 0);
}

TEST_F(ClockLoopback, ASecondDeviceJoinsTheRunningTimelineAndAFreshStartRestartsIt) {
  // The stepped clock moves only when a test advances it, so this is exactly the tick at which the
  // timeline starts.
  const UInt64 started_at = mach_absolute_time();
  ASSERT_EQ((*driver())->StartIO(driver(), kOut, 0), 0);
  EXPECT_EQ(is_running(kOut), 1u);
  EXPECT_EQ(is_running(kMic), 0u);
  ASSERT_EQ(write(0, frames_from(0, 512)), 0);
  testing::advance_host_clock(1'000'000);

  ASSERT_EQ((*driver())->StartIO(driver(), kMic, 0), 0);
  EXPECT_EQ(is_running(kMic), 1u);
  expect_window(read(0, 512), 0, 0, 512);
  // The microphone started 1,000,000 ticks later yet reports the output's anchor: it joined the
  // timeline and did not restart it, which would also have emptied the ring.
  EXPECT_EQ(zero_stamp(kMic).host, started_at);

  // Stopping one device keeps the timeline; StopIO at 0 stays at 0.
  ASSERT_EQ((*driver())->StopIO(driver(), kOut, 0), 0);
  ASSERT_EQ((*driver())->StopIO(driver(), kOut, 0), 0);
  EXPECT_EQ(is_running(kOut), 0u);
  ASSERT_EQ((*driver())->StartIO(driver(), kOut, 0), 0);
  // The microphone kept running while the output was stopped, so the restarted output finds the
  // ring intact.
  expect_window(read(0, 512), 0, 0, 512);

  // Counts nest: two starts need two stops.
  ASSERT_EQ((*driver())->StartIO(driver(), kOut, 0), 0);
  ASSERT_EQ((*driver())->StopIO(driver(), kOut, 0), 0);
  // This also proves that the surplus stop above did not count below 0: from -1, two starts and
  // one stop would leave 0, not running.
  EXPECT_EQ(is_running(kOut), 1u);
  ASSERT_EQ((*driver())->StopIO(driver(), kOut, 0), 0);
  ASSERT_EQ((*driver())->StopIO(driver(), kMic, 0), 0);

  // Neither runs: the next start begins a new timeline with an empty ring.
  testing::advance_host_clock(5'000'000);
  ASSERT_EQ((*driver())->StartIO(driver(), kOut, 0), 0);
  const auto stamp = zero_stamp();
  EXPECT_EQ(stamp.sample, 0.0);
  // The anchor is the current tick, 6,000,000 after the first start.
  EXPECT_EQ(stamp.host, mach_absolute_time());
  // A fresh start keeps the seed at 1; in these tests a rate change is what raises it.
  EXPECT_EQ(stamp.seed, 1u);
  expect_window(read(0, 512), 0, 0, 0);
}

TEST_F(ClockLoopback, ALateClockCatchesUpOnePeriodPerCall) {
  ASSERT_EQ((*driver())->StartIO(driver(), kOut, 0), 0);
  const UInt64 anchor = mach_absolute_time();
  const Float64 period = host_ticks_per_frame(48000.0) * kPeriod;
  // Multiplies from the anchor and truncates once, so the fraction of a period is not lost
  // repeatedly. A period is 341333333.33 ticks: four of them give 1365333333, while adding four
  // truncated periods would fall one tick short.
  auto host_of = [&](UInt64 periods) { return anchor + static_cast<UInt64>(static_cast<Float64>(periods) * period); };

  EXPECT_EQ(zero_stamp().sample, 0.0);
  EXPECT_EQ(zero_stamp().host, anchor);
  // One tick short of the period the stamp must stay at 0; the single tick added next crosses the
  // boundary.
  testing::advance_host_clock(host_of(1) - anchor - 1);
  EXPECT_EQ(zero_stamp().sample, 0.0);
  testing::advance_host_clock(1);
  auto stamp = zero_stamp();
  EXPECT_EQ(stamp.sample, 16384.0);
  EXPECT_EQ(stamp.host, host_of(1));

  // Three periods late: one period per call until caught up, on either device.
  testing::advance_host_clock(host_of(4) - host_of(1));
  for (UInt64 expected = 2; expected <= 4; ++expected) {
    // Alternates the devices: the microphone gets periods 2 and 4, the output 3. A separate count
    // per device would repeat a period. The microphone is not started here, yet it answers.
    stamp = zero_stamp(expected % 2 == 0 ? kMic : kOut);
    EXPECT_EQ(stamp.sample, static_cast<Float64>(expected * kPeriod));
    EXPECT_EQ(stamp.host, host_of(expected));
    EXPECT_EQ(stamp.seed, 1u);
  }
  // Once caught up, a further call repeats the stamp and does not run ahead of the clock.
  stamp = zero_stamp();
  EXPECT_EQ(stamp.sample, 4.0 * kPeriod);
  EXPECT_EQ(stamp.host, host_of(4));
}

TEST_F(ClockLoopback, RateChangeGoesThroughTheHostAndRestartsTheTimeline) {
  ASSERT_EQ((*driver())->StartIO(driver(), kOut, 0), 0);
  ASSERT_EQ(write(0, frames_from(0, 512)), 0);
  testing::advance_host_clock(7'000'000);

  ASSERT_EQ(set_nominal_rate(kMic, 44100.0), 0);
  // Not in force yet: the request waits on the dispatch queue.
  EXPECT_EQ(nominal_rate(kMic), 48000.0);
  // The request was made on the microphone, but the rate belongs to both devices, so both are
  // checked before and after the change.
  EXPECT_EQ(nominal_rate(kOut), 48000.0);
  // Setting it again while pending asks again; the second change finds nothing pending.
  loaded.server->run_control_work();

  // Running the control work does not move the stepped clock, so this is still the tick of the
  // change. The 7,000,000 ticks added earlier set it apart from the old anchor.
  const UInt64 changed_at = mach_absolute_time();
  EXPECT_EQ(nominal_rate(kMic), 44100.0);
  EXPECT_EQ(nominal_rate(kOut), 44100.0);
  const auto stamp = zero_stamp();
  // The raised seed tells clients that stamps from before the change belong to another timeline.
  EXPECT_EQ(stamp.seed, 2u);
  EXPECT_EQ(stamp.sample, 0.0);
  EXPECT_EQ(stamp.host, changed_at);
  // Frames 0-511 were written at the old rate; the change empties the ring, so they must not be
  // heard at the new one.
  expect_window(read(0, 512), 0, 0, 0);

  AudioStreamBasicDescription format{};
  UInt32 size = 0;
  const auto where = address(kAudioStreamPropertyVirtualFormat);
  ASSERT_EQ((*driver())->GetPropertyData(driver(), kMicStream, 0, &where, 0, nullptr, 40, &size, &format), 0);
  EXPECT_EQ(format.mSampleRate, 44100.0);

  // The zero-time-stamp period now follows 44100 frames per second.
  testing::advance_host_clock(static_cast<UInt64>(std::ceil(host_ticks_per_frame(44100.0) * kPeriod)));
  // A period at 44100 Hz is 371519274.38 ticks; rounding the step up makes sure the clock has
  // passed the boundary.
  EXPECT_EQ(zero_stamp().sample, 16384.0);

  // The current rate again: 0, and nothing is queued.
  ASSERT_EQ(set_nominal_rate(kOut, 44100.0), 0);
  // The return value is the number of items run, so 0 shows that no request was waiting.
  EXPECT_EQ(platform::run_held_dispatch_work(), 0u);
  EXPECT_EQ(zero_stamp().seed, 2u);
}

TEST_F(ClockLoopback, AStreamFormatRequestChangesTheRateOfBothDevices) {
  // Two channels of 32-bit samples make 8 bytes a frame, with one frame to a packet.
  const AudioStreamBasicDescription format{44100.0, kAudioFormatLinearPCM, 9, 8, 1, 8, 2, 32, 0};
  const auto where = address(kAudioStreamPropertyPhysicalFormat);
  ASSERT_EQ((*driver())->SetPropertyData(driver(), kOutStream, 0, &where, 0, nullptr, 40, &format), 0);
  // A format request on a stream is deferred like a rate request on a device, so it too needs the
  // control work.
  loaded.server->run_control_work();
  EXPECT_EQ(nominal_rate(kMic), 44100.0);
  EXPECT_EQ(nominal_rate(kOut), 44100.0);
}

TEST_F(ClockLoopback, AnAbortedChangeAppliesNothing) {
  ASSERT_EQ(set_nominal_rate(kOut, 44100.0), 0);
  // The host aborts instead of performing.
  ASSERT_EQ((*driver())->AbortDeviceConfigurationChange(nullptr, 0, 0, nullptr), 0);
  // Performing after the abort still succeeds, but with nothing pending it changes nothing.
  EXPECT_EQ((*driver())->PerformDeviceConfigurationChange(driver(), kOut, 0, nullptr), 0);
  EXPECT_EQ(nominal_rate(kOut), 48000.0);
  // The request queued by the setter is still delivered now; it must not bring the aborted rate
  // back.
  loaded.server->run_control_work();
  EXPECT_EQ(nominal_rate(kOut), 48000.0);
  EXPECT_EQ(zero_stamp().seed, 1u);
}

TEST(DriverWithoutHost, AppliesARateChangeAtOnceBeforeInitialize) {
  testing::PlugInFolder folder;
  // Loads the library directly, not through LoadedDriver, so Initialize is never called and the
  // driver has no host to ask for a configuration change.
  void* library = dlopen((folder.bundle() / "Contents/MacOS/ORVENAMicrophone").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto* factory = reinterpret_cast<CFPlugInFactoryFunction>(dlsym(library, "ORVENA_Create"));
  auto* driver = static_cast<AudioServerPlugInDriverRef>(
      factory(kCFAllocatorDefault, platform::constant_uuid(kAudioServerPlugInTypeUUIDBytes)));
  ASSERT_NE(driver, nullptr);
  const auto where = address(kAudioDevicePropertyNominalSampleRate);
  const Float64 rate = 44100.0;
  ASSERT_EQ((*driver)->SetPropertyData(driver, kOut, 0, &where, 0, nullptr, 8, &rate), 0);
  Float64 now_in_force = 0;
  UInt32 size = 0;
  // Read back through the microphone without running any queue: the rate set on the output already
  // holds for both devices.
  ASSERT_EQ((*driver)->GetPropertyData(driver, kMic, 0, &where, 0, nullptr, 8, &size, &now_in_force), 0);
  EXPECT_EQ(now_in_force, 44100.0);
  Float64 sample = -1;
  UInt64 host = 0, seed = 0;
  ASSERT_EQ((*driver)->GetZeroTimeStamp(driver, kOut, 0, &sample, &host, &seed), 0);
  // The direct path restarts the timeline as well, raising the seed from 1 to 2 although no I/O
  // was started.
  EXPECT_EQ(seed, 2u);
  EXPECT_EQ(platform::run_held_dispatch_work(), 0u);
  dlclose(library);
}

}  // namespace
}  // namespace orvena::driver
