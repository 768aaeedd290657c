// The devices' shared clock: I/O start and stop, zero time stamps derived from
// the host clock, and the two-step rate change that the host performs with
// I/O paused.
#include "platform/libsystem/dispatch.h"
#include "platform/coreaudio/host_time.h"

#include "driver/detail/driver_state.h"
#include "driver/detail/entry_points.h"

namespace orvena::driver {

namespace {

bool is_supported_rate(Float64 rate) {
  for (const Float64 supported : kSampleRates) {
    if (rate == supported) return true;
  }
  return false;
}

// Runs on a dispatch worker, outside the host's property call: asks the host
// to change the configuration of the requesting device, then of the other
// one. The device travels in the context pointer, so queuing allocates nothing.
void request_configuration_changes(void* context) {
  const auto device = static_cast<AudioObjectID>(reinterpret_cast<std::uintptr_t>(context));
  const AudioObjectID other = device == kMicrophoneDevice ? kOutputDevice : kMicrophoneDevice;
  for (const AudioObjectID target : {device, other}) {
    const AudioServerPlugInHostRef host = gHost;
    if (host != nullptr) (void)host->RequestDeviceConfigurationChange(host, target, 0, nullptr);
  }
}

}  // namespace

OSStatus ORVE_StartIO(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32) noexcept {
  if (!is_our_driver(driver) || !is_device(device)) return kAudioHardwareBadObjectError;
  StateLock lock;
  // The timeline restarts only when neither device runs, so a second device
  // joining keeps the first device's stream intact.
  if (gIORunningMic == 0 && gIORunningOut == 0) restart_timeline_locked();
  ++(device == kMicrophoneDevice ? gIORunningMic : gIORunningOut);
  return kAudioHardwareNoError;
}

OSStatus ORVE_StopIO(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32) noexcept {
  if (!is_our_driver(driver) || !is_device(device)) return kAudioHardwareBadObjectError;
  StateLock lock;
  UInt64& running = device == kMicrophoneDevice ? gIORunningMic : gIORunningOut;
  if (running > 0) --running;
  return kAudioHardwareNoError;
}

OSStatus ORVE_GetZeroTimeStamp(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32,
                               Float64* out_sample_time, UInt64* out_host_time, UInt64* out_seed) noexcept {
  if (!is_our_driver(driver) || !is_device(device)) return kAudioHardwareBadObjectError;
  StateLock lock;
  const UInt64 now = mach_absolute_time();
  const Float64 period = gHostTicksPerFrame * static_cast<Float64>(kZeroTimeStampPeriod);
  const UInt64 count = gTimestampCount;
  const UInt64 next = gAnchorHostTime + static_cast<UInt64>(static_cast<Float64>(count + 1) * period);
  UInt64 host_time = 0;
  // At most one period per call: a caller that polls late catches up over
  // several calls instead of jumping.
  if (next <= now) {
    gTimestampCount = count + 1;
    host_time = next;
  } else {
    host_time = gAnchorHostTime + static_cast<UInt64>(static_cast<Float64>(count) * period);
  }
  if (out_sample_time != nullptr) *out_sample_time = static_cast<Float64>(gTimestampCount * kZeroTimeStampPeriod);
  if (out_host_time != nullptr) *out_host_time = host_time;
  if (out_seed != nullptr) *out_seed = gClockSeed;
  return kAudioHardwareNoError;
}

OSStatus RequestRate(AudioObjectID device, Float64 rate) noexcept {
  if (!is_supported_rate(rate)) return kAudioDeviceUnsupportedFormatError;
  {
    StateLock lock;
    if (rate == gSampleRate) return kAudioHardwareNoError;
    gPendingSampleRate = rate;
  }
  if (gHost == nullptr) return ORVE_PerformDeviceConfigurationChange(driver_reference(), device, 0, nullptr);
  // Never ask the host from inside its own property call: queue the request.
  dispatch_async_f(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0),
                   reinterpret_cast<void*>(static_cast<std::uintptr_t>(device)), &request_configuration_changes);
  return kAudioHardwareNoError;
}

OSStatus ORVE_PerformDeviceConfigurationChange(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt64,
                                               void*) noexcept {
  if (!is_our_driver(driver) || !is_device(device)) return kAudioHardwareBadObjectError;
  StateLock lock;
  // The host performs the change once per device; the first call applies the
  // rate to both, the second finds nothing pending.
  if (!is_supported_rate(gPendingSampleRate)) return kAudioHardwareNoError;
  gSampleRate = gPendingSampleRate;
  gPendingSampleRate = 0.0;
  gHostTicksPerFrame = host_ticks_per_frame(gSampleRate);
  restart_timeline_locked();
  ++gClockSeed;
  return kAudioHardwareNoError;
}

OSStatus ORVE_AbortDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID, UInt64, void*) noexcept {
  StateLock lock;
  gPendingSampleRate = 0.0;
  return kAudioHardwareNoError;
}

}  // namespace orvena::driver
