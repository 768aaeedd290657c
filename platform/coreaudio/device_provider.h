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

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/coreaudio/core_audio_types.h"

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

// The audio of one device. The HAL's I/O thread exchanges 32-bit float
// interleaved frames with it, in the device's channel counts; audio units
// convert to and from their clients' formats.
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
};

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
