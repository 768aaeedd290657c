/*
 * Exercises the audio object property calls against simulated devices, from plain reads to
 * unplugging, default changes and listener removal. The fixture installs three devices under a
 * stepped clock, so scheduled work becomes due only when a test advances the time. Listeners run
 * on another thread: tests reach them through atomics and either flush, advance the clock or wait
 * on a flag before checking. One test swaps in a provider with a thread of its own to check that
 * providers can be replaced while that thread still calls the host.
 */
#include "platform/coreaudio/audio_hardware.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/corefoundation/cf_string.h"
#include "platform/coreaudio/host_time.h"
#include "platform/coreaudio/sim/simulated_system.h"

namespace orvena::coreaudio {
namespace {

using sim::SimulatedDeviceConfig;

// Addresses the main element; the scope defaults to global, which is what the system object's
// selectors are asked with.
constexpr AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                             AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

// Mic is the default input and Speakers the default output; the third device is an input without a
// default role, which leaves the default-change test a valid target.
class AudioHardwareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is stepped before the devices exist, so whatever they schedule is timed by it from
    // the start.
    HostClock::instance().use_stepped();
    sim::SimulatedSystemConfig config;
    // Ranges whose ends are equal describe single rates. The rate test relies on 96000 being
    // absent here, and the format test on the 16-bit integer samples.
    config.devices.push_back({.name = "Mic", .input_channels = 2, .available_rates = {{44100, 44100}, {48000, 48000}},
                              .format = sim::DeviceFormat::kI16, .transport = kAudioDeviceTransportTypeUSB,
                              .default_input = true});
    config.devices.push_back({.name = "Speakers", .output_channels = 2, .default_output = true});
    // The tests reach this device as devices()[2]. Its UTF-16 name is the case in which no direct
    // UTF-8 pointer is available.
    config.devices.push_back({.name = "Micro intégré", .name_utf16 = true, .input_channels = 1});
    system_ = sim::install_simulated_system(config);
    mic_ = system_->device("Mic");
    speakers_ = system_->device("Speakers");
  }
  // Runs after the test body, whose locals are gone by then, so a test has to remove listeners
  // that point to its own stack before it ends.
  void TearDown() override { flush_notifications(); }

  std::shared_ptr<sim::SimulatedSystem> system_;
  // Borrowed from system_, not owned; the test that resets system_ does not use them afterwards.
  sim::SimulatedDevice* mic_ = nullptr;
  sim::SimulatedDevice* speakers_ = nullptr;
};

std::vector<AudioObjectID> device_list() {
  const auto devices = address(kAudioHardwarePropertyDevices);
  UInt32 size = 0;
  EXPECT_EQ(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &devices, 0, nullptr, &size), 0);
  // An id takes 4 bytes, so a size of 12 gives three ids. The same `size` then tells the read how
  // large the buffer is.
  std::vector<AudioObjectID> ids(size / 4);
  EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &devices, 0, nullptr, &size, ids.data()), 0);
  return ids;
}

TEST_F(AudioHardwareTest, SystemObjectListsDevicesAndDefaults) {
  // Whole vectors are compared, so the list has to keep the order of the configuration.
  EXPECT_EQ(device_list(), (std::vector<AudioObjectID>{mic_->id(), speakers_->id(), system_->devices()[2]->id()}));
  for (auto [selector, expected] : {std::pair{kAudioHardwarePropertyDefaultInputDevice, mic_->id()},
                                    std::pair{kAudioHardwarePropertyDefaultOutputDevice, speakers_->id()}}) {
    const auto a = address(selector);
    AudioObjectID id = 0;
    UInt32 size = sizeof id;
    EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, &id), 0);
    EXPECT_EQ(id, expected);
  }
}

TEST_F(AudioHardwareTest, DevicePropertiesAnswerPerScope) {
  struct Case {
    const char* name;
    AudioObjectPropertySelector selector;
    AudioObjectPropertyScope scope;
    OSStatus status;
    UInt32 size;
  };
  // One stream id is 4 bytes, two rate ranges of two Float64 each are 2 x 16 = 32, a format
  // description is 40 and a name is one 8-byte pointer. A direction the device lacks gives an
  // empty answer for streams and layout, but an error for the stream format.
  const Case cases[] = {
      {"streams of the input scope", kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput, 0, 4},
      {"no output streams", kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput, 0, 0},
      {"input layout has one buffer", kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput, 0,
       audio_buffer_list_size(1)},
      {"output layout has none", kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput, 0,
       audio_buffer_list_size(0)},
      {"two single rates", kAudioDevicePropertyAvailableNominalSampleRates, kAudioObjectPropertyScopeInput, 0, 32},
      {"input format", kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput, 0, 40},
      {"no output format", kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeOutput,
       kAudioHardwareUnknownPropertyError, 0},
      {"name is a string object", kAudioObjectPropertyName, kAudioObjectPropertyScopeOutput, 0, 8},
      {"unknown selector", 'zzzz', kAudioObjectPropertyScopeGlobal, kAudioHardwareUnknownPropertyError, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = address(c.selector, c.scope);
    UInt32 size = 0;
    EXPECT_EQ(AudioObjectGetPropertyDataSize(mic_->id(), &a, 0, nullptr, &size), c.status);
    // The size is compared only on success, so the 0 in the failing rows asserts nothing.
    if (c.status == 0) {
      EXPECT_EQ(size, c.size);
    }
  }
  const auto format_address = address(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput);
  AudioStreamBasicDescription format{};
  UInt32 size = sizeof format;
  ASSERT_EQ(AudioObjectGetPropertyData(mic_->id(), &format_address, 0, nullptr, &size, &format), 0);
  // Compared as a whole: an additional flag, such as the float one, would fail the test too.
  EXPECT_EQ(format.mFormatFlags, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked);
  EXPECT_EQ(format.mBitsPerChannel, 16U);
  EXPECT_EQ(format.mChannelsPerFrame, 2U);
  // The address is one that Mic answers, so the error can only be about the object id.
  EXPECT_EQ(AudioObjectGetPropertyDataSize(9999, &format_address, 0, nullptr, &size), kAudioHardwareBadObjectError);
}

TEST_F(AudioHardwareTest, NamesComeBackOwnedWithOrWithoutUtf8Pointer) {
  const auto name = address(kAudioObjectPropertyName);
  for (auto [device, text, has_pointer] :
       {std::tuple{mic_->id(), "Mic", true}, std::tuple{system_->devices()[2]->id(), "Micro intégré", false}}) {
    CFStringRef string = nullptr;
    UInt32 size = sizeof string;
    ASSERT_EQ(AudioObjectGetPropertyData(device, &name, 0, nullptr, &size, &string), 0);
    // A null pointer is a legitimate answer here, so readers of a name need the copying call
    // below, which has to work for both devices.
    EXPECT_EQ(CFStringGetCStringPtr(string, kCFStringEncodingUTF8) != nullptr, has_pointer);
    char buffer[64] = {};
    ASSERT_TRUE(CFStringGetCString(string, buffer, sizeof buffer, kCFStringEncodingUTF8));
    EXPECT_STREQ(buffer, text);
    // A count of one means the caller holds the sole reference and must release it.
    EXPECT_EQ(CFGetRetainCount(string), 1);
    CFRelease(string);
  }
}

// The failure is tied to one selector and scope. The status reaches the caller unchanged, already
// from the size query, and clearing the failures restores the normal answer.
TEST_F(AudioHardwareTest, InjectedReadFailureReturnsItsStatus) {
  mic_->fail_property_reads(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput, -10876);
  const auto a = address(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput);
  UInt32 size = 0;
  EXPECT_EQ(AudioObjectGetPropertyDataSize(mic_->id(), &a, 0, nullptr, &size), -10876);
  mic_->clear_property_failures();
  EXPECT_EQ(AudioObjectGetPropertyDataSize(mic_->id(), &a, 0, nullptr, &size), 0);
}

TEST_F(AudioHardwareTest, DefaultInputCanBeSetOnlyToAnInputDevice) {
  const auto default_input = address(kAudioHardwarePropertyDefaultInputDevice);
  const AudioObjectID other_mic = system_->devices()[2]->id();
  const AudioObjectID speakers = speakers_->id();
  // The speakers have no input channels, so they are refused as default input; the read at the end
  // shows that the second microphone did take over.
  EXPECT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &default_input, 0, nullptr, 4, &speakers),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &default_input, 0, nullptr, 4, &other_mic), 0);
  AudioObjectID now = 0;
  UInt32 size = 4;
  ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &default_input, 0, nullptr, &size, &now), 0);
  EXPECT_EQ(now, other_mic);
}

// Written on the notification thread and read on the test's thread, hence the atomics.
struct Recorded {
  std::atomic<int> calls{0};
  std::atomic<AudioObjectID> object{0};
  std::atomic<std::thread::id> thread{};
};

OSStatus record_call(AudioObjectID object, UInt32, const AudioObjectPropertyAddress*, void* data) {
  auto* recorded = static_cast<Recorded*>(data);
  recorded->object = object;
  recorded->thread = std::this_thread::get_id();
  // Counted last, so a reader that sees the new count also sees the object and thread stored
  // before it.
  ++recorded->calls;
  return 0;
}

TEST_F(AudioHardwareTest, UnplugNotifiesOnTheNotificationThreadAndLeavesTheList) {
  Recorded alive;
  Recorded devices;
  const auto livn = address(kAudioDevicePropertyDeviceIsAlive);
  const auto list = address(kAudioHardwarePropertyDevices);
  ASSERT_EQ(AudioObjectAddPropertyListener(mic_->id(), &livn, record_call, &alive), 0);
  ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &list, record_call, &devices), 0);
  mic_->unplug();
  // Unplugging only queues the calls; without the flush the counts below could still be zero.
  flush_notifications();
  EXPECT_EQ(alive.calls, 1);
  EXPECT_NE(alive.thread.load(), std::this_thread::get_id());
  EXPECT_EQ(devices.calls, 1);
  EXPECT_EQ(device_list().size(), 2U);
  // Starts at 1, so the 0 expected below must have been written by the read.
  UInt32 value = 1;
  UInt32 size = 4;
  // After the unplug the device still answers whether it is alive, while its other properties,
  // such as the rate, fail with a bad object error. Its listener can still be removed as well.
  EXPECT_EQ(AudioObjectGetPropertyData(mic_->id(), &livn, 0, nullptr, &size, &value), 0);
  EXPECT_EQ(value, 0U);
  const auto rate = address(kAudioDevicePropertyNominalSampleRate);
  EXPECT_EQ(AudioObjectGetPropertyDataSize(mic_->id(), &rate, 0, nullptr, &size), kAudioHardwareBadObjectError);
  EXPECT_EQ(AudioObjectRemovePropertyListener(mic_->id(), &livn, record_call, &alive), 0);
  EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &list, record_call, &devices), 0);
  EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &list, record_call, &devices),
            kAudioHardwareUnknownPropertyError);
}

// A handshake with a listener held in mid-call: `entered` tells the test it is running, `release`
// lets it go on and `finished` marks its end.
struct SlowListener {
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
};

OSStatus slow_listener(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* data) {
  auto* slow = static_cast<SlowListener*>(data);
  slow->entered = true;
  slow->entered.notify_all();
  // Blocks the notification thread until the test sets the flag; if it is already set, the wait
  // returns at once, so no wake-up can be missed.
  slow->release.wait(false);
  slow->finished = true;
  return 0;
}

// A provider whose own thread calls the host, as a sound server's loop does
// when the server announces a new default, and which waits for that thread
// when it ends.
class ProviderWithItsOwnThread final : public DeviceProvider {
 public:
  // Setting the flag is what starts the thread's calls to the host, so they happen while join()
  // waits here.
  ~ProviderWithItsOwnThread() override {
    ending_.store(true);
    ending_.notify_all();
    thread_.join();
  }
  // The id is stored before the thread starts, so the thread can read it without a lock. The host
  // is captured by reference and has to outlive the thread.
  void attach(ProviderHost& host) override {
    device_ = host.publish(*this, kAudioDeviceClassID);
    thread_ = std::thread([this, &host] {
      ending_.wait(false);
      host.set_default_device(kAudioObjectPropertyScopeInput, device_);
      (void)host.publish(*this, kAudioDeviceClassID);
    });
  }
  // The queries are all refused, because only this provider's lifetime and its thread matter to
  // the test.
  bool has_property(AudioObjectID, const AudioObjectPropertyAddress&) override { return false; }
  OSStatus is_property_settable(AudioObjectID, const AudioObjectPropertyAddress&, Boolean*) override {
    return kAudioHardwareUnknownPropertyError;
  }
  OSStatus get_property_data_size(AudioObjectID, const AudioObjectPropertyAddress&, UInt32, const void*,
                                  UInt32*) override {
    return kAudioHardwareUnknownPropertyError;
  }
  OSStatus get_property_data(AudioObjectID, const AudioObjectPropertyAddress&, UInt32, const void*, UInt32*,
                             void*) override {
    return kAudioHardwareUnknownPropertyError;
  }
  OSStatus set_property_data(AudioObjectID, const AudioObjectPropertyAddress&, UInt32, const void*, UInt32,
                             const void*) override {
    return kAudioHardwareUnknownPropertyError;
  }
  DeviceIo* device_io(AudioObjectID) override { return nullptr; }

 private:
  std::atomic<bool> ending_{false};
  AudioObjectID device_ = kAudioObjectUnknown;
  std::thread thread_;
};

// Replacing the providers ends the old ones without holding the HAL's tables:
// an old provider's thread still gets through to the host while it ends (it
// used to wait for ever), and what it publishes then is refused.
TEST_F(AudioHardwareTest, AProviderEndingMayStillCallTheHostFromItsOwnThread) {
  install_providers({std::make_shared<ProviderWithItsOwnThread>()});
  // Drops the fixture's own share of the first system, which the call above has already replaced
  // as the installed provider.
  system_.reset();
  // The new set's tables are not touched by the old provider's late calls.
  auto replacement = sim::install_simulated_system({.devices = {{.name = "Other Mic", .input_channels = 1,
                                                                 .default_input = true}}});
  const auto default_input = address(kAudioHardwarePropertyDefaultInputDevice);
  AudioObjectID input = kAudioObjectUnknown;
  UInt32 size = sizeof input;
  // The ending thread asked for its own device as default input; finding the new microphone here
  // shows that the request did not reach the new set.
  ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &default_input, 0, nullptr, &size, &input), 0);
  EXPECT_EQ(input, replacement->device("Other Mic")->id());
  // A late publish that was accepted would have made this two.
  EXPECT_EQ(device_list().size(), 1U);
}

TEST_F(AudioHardwareTest, RemovingAListenerWaitsForItsCallInFlight) {
  SlowListener slow;
  const auto livn = address(kAudioDevicePropertyDeviceIsAlive);
  ASSERT_EQ(AudioObjectAddPropertyListener(mic_->id(), &livn, slow_listener, &slow), 0);
  mic_->notify(kAudioDevicePropertyDeviceIsAlive);
  // The removal must meet a call in progress, so the test goes on only once the listener has been
  // entered.
  slow.entered.wait(false);
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    EXPECT_EQ(AudioObjectRemovePropertyListener(mic_->id(), &livn, slow_listener, &slow), 0);
    // The listener sets `finished` as its last step, so it can be true at this point only if the
    // removal waited.
    EXPECT_TRUE(slow.finished.load());
    removed = true;
  });
  // This has to come before join(): the removal waits for the listener, and the listener waits for
  // this flag.
  slow.release = true;
  slow.release.notify_all();
  remover.join();
  EXPECT_TRUE(removed);
}

TEST_F(AudioHardwareTest, ScheduledNotificationsRunInTimeOrderUnderTheSteppedClock) {
  Recorded calls;
  const auto rate = address(kAudioDevicePropertyNominalSampleRate);
  ASSERT_EQ(AudioObjectAddPropertyListener(mic_->id(), &rate, record_call, &calls), 0);
  // Both delays count from the same moment. At 299 ms nothing is due, at 300 ms the first call is,
  // and the last step to 600 ms passes the second at 500 ms.
  mic_->notify(kAudioDevicePropertyNominalSampleRate, std::chrono::milliseconds(300));
  mic_->notify(kAudioDevicePropertyNominalSampleRate, std::chrono::milliseconds(500));
  HostClock::instance().advance(std::chrono::milliseconds(299));
  // Checked without a flush, so advance() itself has to deliver what is due before it returns.
  EXPECT_EQ(calls.calls, 0);
  HostClock::instance().advance(std::chrono::milliseconds(1));
  EXPECT_EQ(calls.calls, 1);
  HostClock::instance().advance(std::chrono::milliseconds(300));
  EXPECT_EQ(calls.calls, 2);
  EXPECT_EQ(AudioObjectRemovePropertyListener(mic_->id(), &rate, record_call, &calls), 0);
}

TEST_F(AudioHardwareTest, RateChangeIsConfirmedAfterTheDeviceDelayOrNever) {
  const auto rate = address(kAudioDevicePropertyNominalSampleRate);
  Float64 wanted = 44100.0;
  mic_->set_rate_change_delay(std::chrono::milliseconds(20));
  // Success means the request was accepted, not that the rate changed: the device stays at 48000
  // until the 20 ms have passed.
  ASSERT_EQ(AudioObjectSetPropertyData(mic_->id(), &rate, 0, nullptr, 8, &wanted), 0);
  EXPECT_EQ(mic_->nominal_rate(), 48000.0);
  HostClock::instance().advance(std::chrono::milliseconds(20));
  EXPECT_EQ(mic_->nominal_rate(), 44100.0);

  // Without a delay value the device never confirms: the set call still succeeds, yet five seconds
  // later the rate is unchanged.
  mic_->set_rate_change_delay(std::nullopt);
  wanted = 48000.0;
  ASSERT_EQ(AudioObjectSetPropertyData(mic_->id(), &rate, 0, nullptr, 8, &wanted), 0);
  HostClock::instance().advance(std::chrono::seconds(5));
  EXPECT_EQ(mic_->nominal_rate(), 44100.0);

  // 96000 is not among Mic's rates, so it is refused by the call itself instead of being left
  // unconfirmed.
  wanted = 96000.0;
  EXPECT_EQ(AudioObjectSetPropertyData(mic_->id(), &rate, 0, nullptr, 8, &wanted), kAudioDeviceUnsupportedFormatError);
}

}  // namespace
}  // namespace orvena::coreaudio
