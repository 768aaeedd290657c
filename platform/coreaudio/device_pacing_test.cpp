// Devices whose own clock paces their cycles: the HAL's I/O thread hands
// them the cycles and takes them back, and the two never run one at once.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/coreaudio/audio_hardware.h"
#include "platform/coreaudio/audio_unit.h"
#include "platform/coreaudio/device_provider.h"
#include "platform/coreaudio/host_time.h"
#include "platform/coreaudio/property_data.h"

namespace orvena::coreaudio {
namespace {

using namespace std::chrono_literals;

// Checks that the HAL's I/O thread and a device that paces itself hand cycles back and forth
// without overlapping. The fixture installs a fake device, and each test starts an output unit on
// it whose render callback counts its calls. A cycle started by either side reaches that callback
// and then the device's write, where overlap is detected. Tests flip the pacing with pace() and
// stand in for the device's clock by calling run_cycle(), so render counts show which side is
// running cycles.
constexpr UInt32 kFrames = 64;
constexpr Float64 kRate = 48000.0;

// One output device of one channel whose pacing the test switches; it
// checks that no two cycles ever overlap.
class PacedDevice final : public DeviceProvider, public DeviceIo {
 public:
  void attach(ProviderHost& host) override { id_ = host.publish(*this, kAudioDeviceClassID); }
  AudioObjectID id() const { return id_; }

  bool has_property(AudioObjectID object, const AudioObjectPropertyAddress& address) override {
    UInt32 size = 0;
    return get(object, address, &size, nullptr, true) == kAudioHardwareNoError;
  }
  OSStatus is_property_settable(AudioObjectID, const AudioObjectPropertyAddress&, Boolean* settable) override {
    *settable = false;
    return kAudioHardwareNoError;
  }
  OSStatus get_property_data_size(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32,
                                  const void*, UInt32* size) override {
    return get(object, address, size, nullptr, true);
  }
  OSStatus get_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32, const void*,
                             UInt32* size, void* data) override {
    return get(object, address, size, data, false);
  }
  OSStatus set_property_data(AudioObjectID, const AudioObjectPropertyAddress&, UInt32, const void*, UInt32,
                             const void*) override {
    return kAudioHardwareIllegalOperationError;
  }
  DeviceIo* device_io(AudioObjectID device) override { return device == id_ ? this : nullptr; }

  UInt32 input_channels() const override { return 0; }
  UInt32 output_channels() const override { return 1; }
  UInt32 max_buffer_frames() const override { return kFrames; }
  OSStatus start_io() override { return kAudioHardwareNoError; }
  void stop_io() override {}
  // One cycle covers 64 / 48000 s, about 1.33 ms, and the scalar of 1.0 means no drift.
  IoTiming timing_rt() noexcept override { return {kRate, kFrames, 1.0}; }
  bool delivering_rt() noexcept override { return true; }
  void read_input_rt(const AudioTimeStamp&, UInt32, float*) noexcept override {}
  void write_output_rt(const AudioTimeStamp&, UInt32, const float*) noexcept override {
    // exchange() returns the previous value: true means another thread is between this line and
    // the store below, so an overlap is counted rather than asserted on the I/O thread.
    if (in_cycle_.exchange(true)) overlaps_.fetch_add(1);
    std::this_thread::sleep_for(200us);  // a cycle that takes a moment, so an overlap would show
    in_cycle_.store(false);
  }
  bool paced_by_device() const noexcept override { return paced_.load(); }
  // Cleared under the lock the device's cycles run under: once it is, none is in flight.
  void set_cycle_runner(CycleRunner* runner) noexcept override {
    // run_cycle() holds this mutex for its whole cycle, so a clearing call waits here for that
    // cycle to end and later ones find null.
    std::lock_guard lock(cycle_mutex_);
    runner_.store(runner);
  }

  // As the device's clock does: the pacing changes, then the device runs cycles.
  void pace(bool paced) {
    // The flag is stored before the runner is told, so that the HAL finds the new value when it
    // takes up the change. With no runner yet, only the flag changes, which is how a test selects
    // pacing before the unit starts.
    paced_.store(paced);
    if (CycleRunner* runner = runner_.load()) runner->pacing_changed();
  }
  void run_cycle() {
    std::lock_guard lock(cycle_mutex_);
    // Without a runner this does nothing, so a clock thread may keep calling after the unit has
    // stopped.
    if (CycleRunner* runner = runner_.load()) runner->run_cycle_rt(kFrames);
  }
  CycleRunner* runner() const { return runner_.load(); }
  // Returns while a cycle is running on another thread.
  void wait_for_cycle_in_flight() const {
    while (!in_cycle_.load()) std::this_thread::yield();
  }
  int overlaps() const { return overlaps_.load(); }

 private:
  OSStatus get(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32* size, void* data,
               bool size_only) {
    if (object != id_) return kAudioHardwareBadObjectError;
    switch (address.mSelector) {
      case kAudioDevicePropertyDeviceIsAlive:
        return give_property(UInt32{1}, size, data, size_only);
      case kAudioDevicePropertyNominalSampleRate:
        return give_property(kRate, size, data, size_only);
      default:
        return kAudioHardwareUnknownPropertyError;
    }
  }

  AudioObjectID id_ = kAudioObjectUnknown;
  std::atomic<bool> paced_{false};
  // Atomic because pace() and runner() read it without taking cycle_mutex_.
  std::atomic<CycleRunner*> runner_{nullptr};
  std::mutex cycle_mutex_;
  std::atomic<bool> in_cycle_{false};
  std::atomic<int> overlaps_{0};
};

struct Renders {
  std::atomic<int> calls{0};
  // Starts at -1 so that "never rendered" differs from the first cycle's sample time of 0.
  std::atomic<Float64> last_sample_time{-1.0};
  std::atomic<std::thread::id> last_thread{};
};

OSStatus count_render(void* ref, AudioUnitRenderActionFlags*, const AudioTimeStamp* time, UInt32, UInt32,
                      AudioBufferList*) {
  auto& renders = *static_cast<Renders*>(ref);
  renders.last_sample_time.store(time->mSampleTime);
  renders.last_thread.store(std::this_thread::get_id());
  // Counted last: a test that sees the new count also sees the time and thread stored for that
  // call.
  renders.calls.fetch_add(1);
  return noErr;
}

class DevicePacingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostClock::instance().use_real_time();
    // Installation calls attach(), which publishes the device; device_->id() is valid only from
    // here on.
    install_providers({device_});
  }
  void TearDown() override { EXPECT_EQ(running_device_io_count(), 0U); }

  // The unit keeps the address of `renders` as its callback's context, so the caller must dispose
  // of the unit before `renders` goes out of scope.
  AudioUnit start_unit(Renders& renders) {
    const AudioComponentDescription description{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                                                kAudioUnitManufacturer_Apple, 0, 0};
    AudioUnit unit = nullptr;
    EXPECT_EQ(AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &description), &unit), 0);
    EXPECT_EQ(AudioUnitInitialize(unit), 0);
    const AudioDeviceID id = device_->id();
    EXPECT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &id, 4), 0);
    // Packed mono 32-bit float: one frame per packet, 4 bytes per packet and per frame, matching
    // the device's single output channel and rate.
    const AudioStreamBasicDescription format{kRate, kAudioFormatLinearPCM, kAudioFormatFlagsNativeFloatPacked, 4, 1, 4,
                                             1, 32, 0};
    EXPECT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &format, 40), 0);
    const AURenderCallbackStruct callback{&count_render, &renders};
    EXPECT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &callback,
                                   sizeof callback),
              0);
    // Started last, once device, format and callback are set, because cycles may call the callback
    // right away.
    EXPECT_EQ(AudioOutputUnitStart(unit), 0);
    return unit;
  }
  static void dispose(AudioUnit unit) {
    // Also reached with a unit that is already stopped, as in the last test.
    AudioOutputUnitStop(unit);
    AudioUnitUninitialize(unit);
    AudioComponentInstanceDispose(unit);
  }
  static bool eventually(const std::function<bool()>& done) {
    // Up to 500 waits of 10 ms, about 5 s, with one last check after the final wait.
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

  std::shared_ptr<PacedDevice> device_ = std::make_shared<PacedDevice>();
};

TEST_F(DevicePacingTest, ADevicePacedFromTheStartRunsEveryCycleItself) {
  device_->pace(true);
  Renders renders;
  AudioUnit unit = start_unit(renders);
  ASSERT_NE(device_->runner(), nullptr);
  std::this_thread::sleep_for(50ms);  // the host clock would have run a dozen cycles by now
  EXPECT_EQ(renders.calls.load(), 0);
  // Each cycle renders on this thread before run_cycle() returns, so the count below is exact
  // without waiting.
  for (int i = 0; i < 5; ++i) device_->run_cycle();
  EXPECT_EQ(renders.calls.load(), 5);
  EXPECT_EQ(renders.last_thread.load(), std::this_thread::get_id());
  // Five cycles start at 0, 64, 128, 192 and 256; the last is 4 x 64.
  EXPECT_EQ(renders.last_sample_time.load(), 4.0 * kFrames);  // contiguous from 0
  dispose(unit);
  EXPECT_EQ(device_->runner(), nullptr);
}

TEST_F(DevicePacingTest, PacingChangesHandOverTheCyclesWithoutOverlap) {
  Renders renders;
  AudioUnit unit = start_unit(renders);
  ASSERT_TRUE(eventually([&] { return renders.calls.load() > 10; }));  // the host clock runs them

  for (int round = 0; round < 20; ++round) {
    device_->wait_for_cycle_in_flight();  // the HAL's thread is inside a cycle ...
    device_->pace(true);                  // ... and this returns once it is out and runs no more
    // Read only after pace(true) has returned, when the HAL's thread can no longer add to it.
    const int before = renders.calls.load();
    for (int i = 0; i < 3; ++i) device_->run_cycle();
    // Leaves time for several host-clock cycles, so a HAL thread still running would push the
    // count past the three.
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(renders.calls.load(), before + 3) << "round " << round;
    device_->pace(false);
    // The device's own cycles account for before + 3, so passing before + 4 takes at least two
    // more from the HAL's thread.
    EXPECT_TRUE(eventually([&] { return renders.calls.load() > before + 4; })) << "round " << round;
  }
  EXPECT_EQ(device_->overlaps(), 0);
  dispose(unit);
}

TEST_F(DevicePacingTest, AUnitStoppedFromOtherThreadsWaitsForTheDevicesCycle) {
  device_->pace(true);
  Renders renders;
  AudioUnit unit = start_unit(renders);
  std::atomic<bool> stop{false};
  // Plays the device's clock without pause, so the stop below is likely to land during a cycle.
  std::thread clock([&] {
    while (!stop.load()) device_->run_cycle();
  });
  ASSERT_TRUE(eventually([&] { return renders.calls.load() > 20; }));
  AudioOutputUnitStop(unit);  // the device's next cycle has no client left
  // The clock thread is still looping here, so an unchanged count shows that its cycles no longer
  // reach the callback.
  const int after_stop = renders.calls.load();
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(renders.calls.load(), after_stop);
  stop.store(true);
  // Joined before `stop` and `renders`, which the thread's cycles may use, go out of scope.
  clock.join();
  dispose(unit);
}

}  // namespace
}  // namespace orvena::coreaudio
