// The interface between the HAL stand-in and a source of audio devices.
//
// The HAL owns the system object (id 1), the global object ids, the device
// list, the default devices, property listeners, the notification thread and
// one real-time I/O thread per running device. A provider owns devices and
// their streams: it answers their properties and moves their audio. Three
// providers exist: the simulated devices (sim/), the desktop sound server's
// devices (pulse/), and a host for an audio-server plug-in, which publishes
// the plug-in's devices as HAL devices. Several providers can be installed
// side by side.
//
// Object ids. A provider asks the host for a global id for each object it
// publishes (ProviderHost::publish) and answers for those ids from then on;
// a plug-in host keeps its own table from global ids to the plug-in's ids.
// Property values that are object ids ('stm#', owners) are global ids.
//
// Threads. Property calls come on any thread, possibly concurrently, and
// must be answered without waiting for an I/O cycle. Providers must not call
// back into the HAL's property functions while answering. DeviceIo's *_rt
// functions run on the device's I/O thread: no allocation, no blocking lock.
//
// Lifetime. install_providers() hands the providers to the HAL, which calls
// attach() on each; they stay until the HAL is reset (tests) or the process
// ends. A device that goes away (unplugged) is withdrawn: it leaves the
// device list and its id stops answering with kAudioHardwareBadObjectError
// unless the provider keeps answering for it.
//
//   class MyProvider final : public DeviceProvider {
//     void attach(ProviderHost& host) override {
//       device_ = host.publish(*this, kAudioDeviceClassID);
//       host.set_default_device(kAudioObjectPropertyScopeInput, device_);
//     }
//     ...
//   };
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/error.h"
#include "platform/coreaudio/core_audio_types.h"
#include "platform/coreaudio/driven_output.h"
#include "platform/coreaudio/io_slips.h"

namespace orvena::coreaudio {

class DeviceProvider;

// What the HAL offers its providers. Callable from any thread except where noted.
class ProviderHost {
 public:
  virtual ~ProviderHost() = default;
  // A new global id for an object of `class_id`. Devices (kAudioDeviceClassID)
  // join the system's device list in the order they are published.
  virtual AudioObjectID publish(DeviceProvider& provider, AudioClassID class_id) = 0;
  // The object leaves the device list (and the defaults, which move to the
  // first remaining device with streams in that direction); listeners of the
  // system object's device list are told.
  virtual void withdraw(AudioObjectID object) = 0;
  // Makes `device` the system default for the input or output scope.
  virtual void set_default_device(AudioObjectPropertyScope scope, AudioObjectID device) = 0;
  // Queues a notification of the listeners of these properties; they run on
  // the notification thread.
  virtual void properties_changed(AudioObjectID object, std::span<const AudioObjectPropertyAddress> addresses) = 0;
  // Runs `task` on the notification thread once the host clock reaches
  // `host_time_ns` (a stepped clock's advance() runs it in time order).
  virtual void schedule(std::uint64_t host_time_ns, std::function<void()> task) = 0;
};

// How a device's clock runs, read by its I/O thread before every cycle.
struct IoTiming {
  Float64 sample_rate;   // nominal frames per second
  UInt32 buffer_frames;  // frames per I/O cycle
  // Device frames per nominal frame: 1 + drift. A device 100 ppm fast has 1.0001.
  Float64 rate_scalar;
};

// Runs the I/O cycles of a device whose own clock paces them
// (DeviceIo::paced_by_device). The HAL gives one to every device whose I/O
// runs.
class CycleRunner {
 public:
  virtual ~CycleRunner() = default;
  // One I/O cycle of `frames` (at most the device's max_buffer_frames()) on
  // the calling thread: reads the device's input, runs every client, writes
  // the mix. Real-time. The device never runs two at once.
  virtual void run_cycle_rt(UInt32 frames) noexcept = 0;
  // The device started or stopped pacing its cycles: returns once the HAL's
  // own I/O thread has taken up the change, so that the two never run a
  // cycle at the same time. Not on a real-time thread, not inside a cycle.
  virtual void pacing_changed() = 0;
};

// The audio of one device. The HAL's I/O thread exchanges 32-bit float
// interleaved frames with it, in the device's channel counts; audio units
// convert to and from their clients' formats.
//
// Pacing. By default the HAL's I/O thread runs the device's cycles when the
// host clock says a buffer is due (timing_rt). A device whose own clock
// paces its I/O (a sound server's stream: a fragment arrives, the server asks
// for more) runs them itself instead, from the thread its clock wakes,
// through the runner the HAL hands it: the device's clock is then the only
// clock on the way, and no margin has to absorb a second one.
class DeviceIo {
 public:
  virtual ~DeviceIo() = default;
  virtual UInt32 input_channels() const = 0;
  virtual UInt32 output_channels() const = 0;
  // The largest buffer_frames the device can ever ask for (the HAL sizes its buffers once).
  virtual UInt32 max_buffer_frames() const = 0;
  // Called on the starting caller's thread before the first cycle; a failure
  // keeps the I/O thread from starting and is returned by AudioOutputUnitStart.
  virtual OSStatus start_io() = 0;
  // Called after the last cycle.
  virtual void stop_io() = 0;

  virtual IoTiming timing_rt() noexcept = 0;
  // False while the device delivers no cycles (stalled, lost): time passes
  // without callbacks.
  virtual bool delivering_rt() noexcept = 0;
  // Fills `frames` x input_channels() samples captured for this cycle.
  virtual void read_input_rt(const AudioTimeStamp& time, UInt32 frames, float* interleaved) noexcept = 0;
  // Takes `frames` x output_channels() samples to play for this cycle.
  virtual void write_output_rt(const AudioTimeStamp& time, UInt32 frames, const float* interleaved) noexcept = 0;

  // True while the device's own clock paces its cycles through the runner;
  // the HAL's I/O thread then runs none. A change is announced to the runner
  // (pacing_changed) before the device runs its first cycle, or after its last.
  virtual bool paced_by_device() const noexcept { return false; }
  // The runner of this device's cycles: set before start_io(), cleared
  // (null) after stop_io(). Once a clearing call returns, the device neither
  // runs a cycle nor is inside one.
  virtual void set_cycle_runner(CycleRunner* runner) noexcept { (void)runner; }
};

// The clock of a clock domain, driven by another part of the program (the
// published microphone's feed, which the sound server asks for audio): while
// it lives, every running device of the domain cycles when it ticks and at
// no other time.
//
//   auto clock = drive_device_clock(microphone);   // Expected
//   (*clock)->tick_rt(120);                        // each time the server asks
class DrivenClock {
 public:
  // The domain goes back to its own clock.
  virtual ~DrivenClock() = default;
  // One cycle of `frames` of every running device of the domain, on the
  // calling thread: output devices first (what their clients play goes into
  // the domain), then input devices. Real-time.
  virtual void tick_rt(UInt32 frames) noexcept = 0;
  // Where the driving side counts what it made up or lost after the
  // domain's devices (a feed the server found empty): with the domain's own
  // slips, in its devices' kAudioDevicePropertyIOSlips.
  virtual IoSlipCounter& slips() noexcept = 0;
  // Tells the listeners of kAudioDevicePropertyIOSlips when a count changed
  // since the last call, from another thread. Real-time, on the driving thread.
  virtual void announce_slips_rt() noexcept = 0;
  // How long what the domain's outputs play takes to reach whoever hears it
  // beyond what output().set_held() says (the loop-back): the output
  // devices' kAudioDevicePropertyLatency while the clock is driven.
  virtual void set_latency_frames(UInt32 frames) = 0;
  // Where the driver meets the client of the domain's output device.
  virtual DrivenOutput& output() noexcept = 0;
};

class DeviceProvider {
 public:
  virtual ~DeviceProvider() = default;
  // Publishes the provider's objects. Called once, on installation.
  virtual void attach(ProviderHost& host) = 0;

  // Property access for the provider's own objects, with the semantics (and
  // status codes) of the functions in audio_hardware.h.
  virtual bool has_property(AudioObjectID object, const AudioObjectPropertyAddress& address) = 0;
  virtual OSStatus is_property_settable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                        Boolean* settable) = 0;
  virtual OSStatus get_property_data_size(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                          UInt32 qualifier_size, const void* qualifier, UInt32* size) = 0;
  virtual OSStatus get_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     UInt32 qualifier_size, const void* qualifier, UInt32* io_size, void* data) = 0;
  virtual OSStatus set_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     UInt32 qualifier_size, const void* qualifier, UInt32 size, const void* data) = 0;

  // The audio of one of the provider's devices, or null for other ids.
  virtual DeviceIo* device_io(AudioObjectID device) = 0;

  // A client asks to make `device` (of any provider) the system default for
  // `scope`. A provider that mirrors the system's defaults elsewhere (a sound
  // server) passes the request on; a failing status refuses the change, and
  // the HAL's default stays. Called on the client's thread with no HAL lock
  // held, before the HAL changes its default; the HAL's property functions
  // may be used here.
  virtual OSStatus default_device_requested(AudioObjectPropertyScope scope, AudioObjectID device) {
    (void)scope;
    (void)device;
    return kAudioHardwareNoError;
  }

  // Hands the clock of `device`'s clock domain to the caller (see
  // DrivenClock). Providers whose devices follow a clock of their own refuse.
  virtual Expected<std::unique_ptr<DrivenClock>> drive_clock(AudioObjectID device) {
    (void)device;
    return Error("The device's clock cannot be driven");
  }
  // What a client of `device` shares with whoever may drive its clock, or
  // null when its clock can never be driven.
  virtual std::shared_ptr<DrivenOutput> driven_output(AudioObjectID device) {
    (void)device;
    return nullptr;
  }
};

// The clock of `device`'s clock domain, for the caller to drive.
Expected<std::unique_ptr<DrivenClock>> drive_device_clock(AudioObjectID device);
// What a client of `device` shares with whoever drives its clock (now or
// later), or null when its clock is never driven.
std::shared_ptr<DrivenOutput> device_driven_output(AudioObjectID device);

// Replaces every installed provider (the HAL must be idle: no running unit,
// no listener) and attaches the new ones. Global ids keep counting up, so a
// stale id never names a new object. Returns after the notifications of the
// installation (device list, defaults) have been delivered.
void install_providers(std::vector<std::shared_ptr<DeviceProvider>> providers);

// Waits until every notification queued so far has been delivered (any clock mode).
void flush_notifications();

// Leak checks for tests: property listeners registered, devices whose I/O
// thread runs.
std::size_t property_listener_count();
std::size_t running_device_io_count();

// Makes setting the default input or output device fail with `status`
// (kAudioHardwareNoError heals), as when the system refuses the change.
void fail_default_device_changes(OSStatus status);

}  // namespace orvena::coreaudio
