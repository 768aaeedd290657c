/*
 * Lays out the function table through which the audio server calls the driver, and the starting
 * values of the clock and loopback state: 48 kHz, no rate pending, nothing running. The helpers
 * turn a sample rate into a stream format or a tick length and reset the shared timeline. A rate
 * change stores the new ticks per frame and restarts the timeline under one hold of gStateMutex,
 * so no zero time stamp mixes old and new values.
 */
#include "driver/detail/driver_state.h"

#include "platform/coreaudio/host_time.h"

#include "driver/detail/entry_points.h"

namespace orvena::driver {

AudioServerPlugInDriverInterface gInterface = {
    nullptr,
    ORVE_QueryInterface,
    ORVE_AddRef,
    ORVE_Release,
    ORVE_Initialize,
    ORVE_CreateDevice,
    ORVE_DestroyDevice,
    ORVE_AddDeviceClient,
    ORVE_RemoveDeviceClient,
    ORVE_PerformDeviceConfigurationChange,
    ORVE_AbortDeviceConfigurationChange,
    ORVE_HasProperty,
    ORVE_IsPropertySettable,
    ORVE_GetPropertyDataSize,
    ORVE_GetPropertyData,
    ORVE_SetPropertyData,
    ORVE_StartIO,
    ORVE_StopIO,
    ORVE_GetZeroTimeStamp,
    ORVE_WillDoIOOperation,
    ORVE_BeginIOOperation,
    ORVE_DoIOOperation,
    ORVE_EndIOOperation,
};
AudioServerPlugInDriverInterface* gInterfacePtr = &gInterface;

pthread_mutex_t gStateMutex = PTHREAD_MUTEX_INITIALIZER;
UInt32 gRefCount = 0;
AudioServerPlugInHostRef gHost = nullptr;
Float64 gSampleRate = 48000.0;
// 0.0 means that no change is pending: it is not a supported rate, so a configuration change that
// finds it does nothing.
Float64 gPendingSampleRate = 0.0;
Float64 gHostTicksPerFrame = 0.0;
UInt64 gClockSeed = 1;
UInt64 gTimestampCount = 0;
UInt64 gAnchorHostTime = 0;
UInt64 gIORunningMic = 0;
UInt64 gIORunningOut = 0;
std::atomic<Float64> gLastWriteEnd{-1.0};
std::array<std::atomic<Float32>, kRingFrames * kChannels> gRing{};

AudioStreamBasicDescription stream_format(Float64 sample_rate) {
  return AudioStreamBasicDescription{
      .mSampleRate = sample_rate,
      .mFormatID = kAudioFormatLinearPCM,
      .mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
      .mBytesPerPacket = kBytesPerFrame,
      .mFramesPerPacket = 1,
      .mBytesPerFrame = kBytesPerFrame,
      .mChannelsPerFrame = kChannels,
      .mBitsPerChannel = 32,
      .mReserved = 0,
  };
}

Float64 host_ticks_per_frame(Float64 sample_rate) {
  mach_timebase_info_data_t timebase{};
  mach_timebase_info(&timebase);
  // A tick lasts numer/denom nanoseconds, so the fraction is inverted here: a timebase of 125/3
  // gives 24,000,000 ticks per second, or 500 per frame at 48 kHz.
  const Float64 ticks_per_second = static_cast<Float64>(timebase.denom) * 1e9 / static_cast<Float64>(timebase.numer);
  return ticks_per_second / sample_rate;
}

void restart_timeline_locked() noexcept {
  gTimestampCount = 0;
  gAnchorHostTime = mach_absolute_time();
  for (auto& cell : gRing) cell.store(0.0f, std::memory_order_relaxed);
  // Release pairs with the reader's acquire load: a reader that sees -1.0
  // also sees the zeroed ring.
  gLastWriteEnd.exchange(-1.0, std::memory_order_acq_rel);
}

}  // namespace orvena::driver
