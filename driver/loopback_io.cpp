// The I/O operations: the output device's mix is written into the loopback
// ring at its output sample time, and the microphone reads back what was
// written at its input sample time. Called on the devices' I/O threads: no
// lock, no allocation.
#include <algorithm>

#include "driver/detail/driver_state.h"
#include "driver/detail/entry_points.h"

namespace orvena::driver {

namespace {

UInt64 ring_index(Float64 sample_time) {
  return static_cast<UInt64>(std::max(sample_time, 0.0)) & kRingMask;
}

// Copies `frame_count` frames into the ring from `first_frame` on, wrapping
// once at the end.
void copy_into_ring_rt(const Float32* frames, UInt64 first_frame, UInt32 frame_count) noexcept {
  const UInt64 first_sample = first_frame * kChannels;
  const UInt64 samples = static_cast<UInt64>(frame_count) * kChannels;
  const UInt64 until_end = std::min<UInt64>(samples, gRing.size() - first_sample);
  for (UInt64 i = 0; i < until_end; ++i) gRing[first_sample + i].store(frames[i], std::memory_order_relaxed);
  for (UInt64 i = until_end; i < samples; ++i) gRing[i - until_end].store(frames[i], std::memory_order_relaxed);
}

void write_mix_rt(const AudioServerPlugInIOCycleInfo& cycle, UInt32 frame_count, const Float32* frames) noexcept {
  const Float64 start = cycle.mOutputTime.mSampleTime;
  copy_into_ring_rt(frames, ring_index(start), frame_count);
  const Float64 end = start + frame_count;
  // One writer, so a plain load suffices to decide; the exchange publishes
  // the frames just stored (release, paired with the reader's acquire). An
  // older write goes into the ring but never moves the end back.
  if (end > gLastWriteEnd.load(std::memory_order_relaxed)) gLastWriteEnd.exchange(end, std::memory_order_acq_rel);
}

void read_input_rt(const AudioServerPlugInIOCycleInfo& cycle, UInt32 frame_count, Float32* frames) noexcept {
  const Float64 start = cycle.mInputTime.mSampleTime;
  const Float64 write_end = gLastWriteEnd.load(std::memory_order_acquire);
  for (UInt32 k = 0; k < frame_count; ++k) {
    const Float64 t = start + k;
    Float32* frame = frames + static_cast<std::size_t>(k) * kChannels;
    // Not yet written, or already overwritten by newer frames: silence.
    if (write_end < 0.0 || t >= write_end || t < write_end - kRingFrames) {
      std::fill_n(frame, kChannels, 0.0f);
      continue;
    }
    const UInt64 first_sample = ring_index(t) * kChannels;
    for (UInt32 c = 0; c < kChannels; ++c) frame[c] = gRing[first_sample + c].load(std::memory_order_relaxed);
  }
}

}  // namespace

OSStatus ORVE_WillDoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32, UInt32 operation,
                                Boolean* out_will_do, Boolean* out_will_do_in_place) noexcept {
  if (!is_our_driver(driver) || !is_device(device)) return kAudioHardwareBadObjectError;
  if (out_will_do != nullptr) {
    *out_will_do = (device == kMicrophoneDevice && operation == kAudioServerPlugInIOOperationReadInput) ||
                   (device == kOutputDevice && operation == kAudioServerPlugInIOOperationWriteMix);
  }
  if (out_will_do_in_place != nullptr) *out_will_do_in_place = true;
  return kAudioHardwareNoError;
}

OSStatus ORVE_BeginIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32, UInt32, UInt32,
                               const AudioServerPlugInIOCycleInfo*) noexcept {
  if (!is_our_driver(driver) || !is_device(device)) return kAudioHardwareBadObjectError;
  return kAudioHardwareNoError;
}

OSStatus ORVE_DoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, AudioObjectID stream, UInt32,
                            UInt32 operation, UInt32 frame_count, const AudioServerPlugInIOCycleInfo* cycle,
                            void* main_buffer, void*) noexcept {
  if (!is_our_driver(driver) || !is_device(device) || cycle == nullptr || main_buffer == nullptr) {
    return kAudioHardwareBadObjectError;
  }
  const UInt32 frames = std::min(frame_count, kRingFrames);
  if (device == kOutputDevice && stream == kOutputStream && operation == kAudioServerPlugInIOOperationWriteMix) {
    write_mix_rt(*cycle, frames, static_cast<const Float32*>(main_buffer));
  } else if (device == kMicrophoneDevice && stream == kMicrophoneStream &&
             operation == kAudioServerPlugInIOOperationReadInput) {
    read_input_rt(*cycle, frames, static_cast<Float32*>(main_buffer));
  }
  return kAudioHardwareNoError;
}

OSStatus ORVE_EndIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32, UInt32, UInt32,
                             const AudioServerPlugInIOCycleInfo*) noexcept {
  if (!is_our_driver(driver) || !is_device(device)) return kAudioHardwareBadObjectError;
  return kAudioHardwareNoError;
}

}  // namespace orvena::driver
