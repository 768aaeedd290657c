/*
 * Converts between interleaved client samples in one of nine encodings and the device's
 * interleaved float frames. codec_for() checks a format once and picks the codec; the two frame
 * loops then rely on that check and do no validation of their own. Encoding overwrites the client
 * buffer, while decoding adds into the device buffer, so several sources can be mixed there. The
 * per-sample work uses only stack values, with no locks or allocation.
 */
#include "platform/coreaudio/detail/sample_codec.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace orvena::coreaudio::detail {
namespace {

// codec_for() checks frame sizes against this and the frame loops step by it, so a new codec needs
// an entry here as well as in encode_one() and decode_one().
std::uint32_t bytes_of(SampleCodec codec) {
  switch (codec) {
    case SampleCodec::kSigned8:
    case SampleCodec::kUnsigned8:
      return 1;
    case SampleCodec::kSigned16:
    case SampleCodec::kUnsigned16:
      return 2;
    case SampleCodec::kSigned24:
      return 3;
    case SampleCodec::kFloat32:
    case SampleCodec::kSigned32:
    case SampleCodec::kUnsigned32:
      return 4;
    case SampleCodec::kFloat64:
      return 8;
  }
  return 0;
}

// Full scale of a signed integer of `bits`, as the float 1.0 maps to it.
constexpr double full_scale(int bits) { return static_cast<double>(1LL << (bits - 1)); }

// Rounded to nearest and clamped to the integer's range; NaN gives 0.
std::int64_t to_integer(float value, int bits) {
  // Only NaN differs from itself. It has to be caught here, since clamp would pass it through and
  // llrint has no defined result for it.
  if (value != value) return 0;
  const double scale = full_scale(bits);
  // The positive end is one step short: at 16 bits 1.0 scales to 32768 and is clamped to 32767,
  // while -1.0 gives -32768 exactly. Double is needed because a float cannot hold 2147483647, the
  // 32-bit limit.
  const double scaled = std::clamp(static_cast<double>(value) * scale, -scale, scale - 1.0);
  return std::llrint(scaled);
}

// The float codecs copy the value unclamped, so levels beyond 1.0 survive; the integer codecs
// clamp in to_integer(). The output goes through memcpy or single bytes, so it needs no alignment.
void encode_one(float value, SampleCodec codec, unsigned char* out) noexcept {
  switch (codec) {
    case SampleCodec::kFloat32:
      std::memcpy(out, &value, 4);
      return;
    case SampleCodec::kFloat64: {
      const double wide = value;
      std::memcpy(out, &wide, 8);
      return;
    }
    case SampleCodec::kSigned8:
    case SampleCodec::kUnsigned8: {
      std::int64_t v = to_integer(value, 8);
      // Unsigned formats put silence at mid-scale: 0.0 becomes 128, -1.0 becomes 0 and 1.0 becomes
      // 255.
      if (codec == SampleCodec::kUnsigned8) v += 128;
      out[0] = static_cast<unsigned char>(v);
      return;
    }
    case SampleCodec::kSigned16:
    case SampleCodec::kUnsigned16: {
      std::int64_t v = to_integer(value, 16);
      if (codec == SampleCodec::kUnsigned16) v += 32768;
      const auto sample = static_cast<std::uint16_t>(v);
      std::memcpy(out, &sample, 2);
      return;
    }
    case SampleCodec::kSigned24: {
      // The cast keeps the two's complement bits, and the low three bytes are written lowest
      // first. 0.5 gives 4194304, or 0x400000, stored as 00 00 40.
      const auto sample = static_cast<std::uint32_t>(to_integer(value, 24));
      out[0] = static_cast<unsigned char>(sample);
      out[1] = static_cast<unsigned char>(sample >> 8);
      out[2] = static_cast<unsigned char>(sample >> 16);
      return;
    }
    case SampleCodec::kSigned32:
    case SampleCodec::kUnsigned32: {
      std::int64_t v = to_integer(value, 32);
      if (codec == SampleCodec::kUnsigned32) v += 2147483648LL;
      const auto sample = static_cast<std::uint32_t>(v);
      std::memcpy(out, &sample, 4);
      return;
    }
  }
}

// Integers are divided by the same full scale that encoding multiplies by, so -32768 at 16 bits
// returns to -1.0 and 32767 to just under 1.0.
float decode_one(const unsigned char* in, SampleCodec codec) noexcept {
  switch (codec) {
    case SampleCodec::kFloat32: {
      float v;
      std::memcpy(&v, in, 4);
      return v;
    }
    case SampleCodec::kFloat64: {
      double v;
      std::memcpy(&v, in, 8);
      return static_cast<float>(v);
    }
    case SampleCodec::kSigned8:
      return static_cast<float>(static_cast<std::int8_t>(in[0]) / full_scale(8));
    case SampleCodec::kUnsigned8:
      return static_cast<float>((static_cast<int>(in[0]) - 128) / full_scale(8));
    case SampleCodec::kSigned16: {
      std::int16_t v;
      std::memcpy(&v, in, 2);
      return static_cast<float>(v / full_scale(16));
    }
    case SampleCodec::kUnsigned16: {
      std::uint16_t v;
      std::memcpy(&v, in, 2);
      return static_cast<float>((static_cast<int>(v) - 32768) / full_scale(16));
    }
    case SampleCodec::kSigned24: {
      // Sign-extend the 24-bit value through the top of a 32-bit word.
      const std::uint32_t raw = static_cast<std::uint32_t>(in[0]) << 8 | static_cast<std::uint32_t>(in[1]) << 16 |
                                static_cast<std::uint32_t>(in[2]) << 24;
      // The sample sits in the top three bytes, which scales it by 256, hence the 32-bit full
      // scale. Bytes 00 00 80 become 0x80000000, which is -2147483648 and decodes to -1.0.
      return static_cast<float>(static_cast<std::int32_t>(raw) / full_scale(32));
    }
    case SampleCodec::kSigned32: {
      std::int32_t v;
      std::memcpy(&v, in, 4);
      return static_cast<float>(v / full_scale(32));
    }
    case SampleCodec::kUnsigned32: {
      std::uint32_t v;
      std::memcpy(&v, in, 4);
      // The offset is removed in double, which holds every 32-bit integer exactly; a float would
      // already have rounded large values.
      return static_cast<float>((static_cast<double>(v) - 2147483648.0) / full_scale(32));
    }
  }
  return 0.0F;
}

}  // namespace

// Call this before either frame function and use the codec only on true, as *codec may have been
// written before the final size check fails.
bool codec_for(const AudioStreamBasicDescription& format, SampleCodec* codec) {
  if (format.mFormatID != kAudioFormatLinearPCM || format.mChannelsPerFrame == 0 || format.mSampleRate <= 0.0) {
    return false;
  }
  if ((format.mFormatFlags & (kAudioFormatFlagIsBigEndian | kAudioFormatFlagIsNonInterleaved)) != 0) return false;
  const bool is_float = (format.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
  const bool is_signed = (format.mFormatFlags & kAudioFormatFlagIsSignedInteger) != 0;
  const UInt32 bits = format.mBitsPerChannel;
  // The float flag wins if the signed flag is set too. With neither flag the samples are unsigned,
  // where 24 bits is refused.
  if (is_float) {
    if (bits == 32) *codec = SampleCodec::kFloat32;
    else if (bits == 64) *codec = SampleCodec::kFloat64;
    else return false;
  } else if (is_signed) {
    if (bits == 8) *codec = SampleCodec::kSigned8;
    else if (bits == 16) *codec = SampleCodec::kSigned16;
    else if (bits == 24) *codec = SampleCodec::kSigned24;
    else if (bits == 32) *codec = SampleCodec::kSigned32;
    else return false;
  } else {
    if (bits == 8) *codec = SampleCodec::kUnsigned8;
    else if (bits == 16) *codec = SampleCodec::kUnsigned16;
    else if (bits == 32) *codec = SampleCodec::kUnsigned32;
    else return false;
  }
  // Only tightly packed samples pass. 16-bit stereo needs 2 * 2 = 4 bytes per frame and per
  // packet; 24-bit samples held in 4-byte slots fail, since 3 bytes are expected.
  return format.mBytesPerFrame == bytes_of(*codec) * format.mChannelsPerFrame && format.mFramesPerPacket == 1 &&
         format.mBytesPerPacket == format.mBytesPerFrame;
}

void encode_frames_rt(const float* device, UInt32 device_channels, UInt32 frames,
                      const AudioStreamBasicDescription& format, SampleCodec codec, void* out) noexcept {
  auto* bytes = static_cast<unsigned char*>(out);
  const UInt32 sample_bytes = bytes_of(codec);
  for (UInt32 frame = 0; frame < frames; ++frame) {
    for (UInt32 channel = 0; channel < format.mChannelsPerFrame; ++channel) {
      // Client channels the device lacks are filled with silence, and surplus device channels are
      // dropped; nothing is mixed down.
      const float value = channel < device_channels ? device[frame * device_channels + channel] : 0.0F;
      encode_one(value, codec, bytes);
      bytes += sample_bytes;
    }
  }
}

void decode_frames_add_rt(const void* in, const AudioStreamBasicDescription& format, SampleCodec codec, UInt32 frames,
                          float* device, UInt32 device_channels) noexcept {
  const auto* bytes = static_cast<const unsigned char*>(in);
  const UInt32 sample_bytes = bytes_of(codec);
  // Only channels both sides have are read. Mono into a stereo device adds to the first channel
  // and leaves the second as it was.
  const UInt32 channels = std::min(format.mChannelsPerFrame, device_channels);
  for (UInt32 frame = 0; frame < frames; ++frame) {
    // Stepping by the full frame size skips client channels beyond the device's count.
    const unsigned char* frame_bytes = bytes + static_cast<std::size_t>(frame) * format.mBytesPerFrame;
    for (UInt32 channel = 0; channel < channels; ++channel) {
      // The sum is not clamped, so the caller must start from a cleared or already mixed buffer.
      device[frame * device_channels + channel] += decode_one(frame_bytes + channel * sample_bytes, codec);
    }
  }
}

}  // namespace orvena::coreaudio::detail
