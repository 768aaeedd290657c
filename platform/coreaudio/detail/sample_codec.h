// Conversion between an audio unit's client format and the HAL's 32-bit
// float device frames. Real-time safe.
#pragma once

#include "platform/coreaudio/core_audio_types.h"

namespace orvena::coreaudio::detail {

enum class SampleCodec { kFloat32, kFloat64, kSigned8, kSigned16, kSigned24, kSigned32, kUnsigned8, kUnsigned16, kUnsigned32 };

// The codec of a client format, or false when a unit cannot take the format
// (not linear PCM, big-endian, non-interleaved, an unusual size).
bool codec_for(const AudioStreamBasicDescription& format, SampleCodec* codec);

// Writes `frames` frames of `format` from device frames of `device_channels`.
void encode_frames_rt(const float* device, UInt32 device_channels, UInt32 frames,
                      const AudioStreamBasicDescription& format, SampleCodec codec, void* out) noexcept;
// Adds `frames` frames of `format` into device frames of `device_channels`.
void decode_frames_add_rt(const void* in, const AudioStreamBasicDescription& format, SampleCodec codec, UInt32 frames,
                          float* device, UInt32 device_channels) noexcept;

}  // namespace orvena::coreaudio::detail
