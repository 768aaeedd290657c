// Sample formats of the layer and the one conversion table between device
// samples and 32-bit float that every engine callback uses.
//
//   std::int16_t s = f32_to_i16(0.5F);   // 16384
//   float x = i16_to_f32(s);             // 0.5
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace orvena::audio_io {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8" ... "F64".
std::string_view sample_format_name(SampleFormat format);
// Bytes per sample: 1, 2, 4, 8, 1, 2, 4, 8, 4, 8.
std::size_t sample_size(SampleFormat format);
bool is_float(SampleFormat format);
bool is_signed_integer(SampleFormat format);

// Float to device sample (engine callbacks, real-time).
inline float f32_to_f32(float x) noexcept { return x; }
std::int32_t f32_to_i32(float x) noexcept;   // x * 2^31 saturated, NaN -> 0
std::int16_t f32_to_i16(float x) noexcept;   // x * 32768 clamped, truncated toward zero
std::uint16_t f32_to_u16(float x) noexcept;  // the I16 value + 32768

// Device sample to float.
inline float i32_to_f32(std::int32_t s) noexcept { return static_cast<float>(s) * 0x1p-31F; }
inline float i16_to_f32(std::int16_t s) noexcept { return static_cast<float>(s) * 0x1p-15F; }
inline float u16_to_f32(std::uint16_t s) noexcept { return static_cast<float>(static_cast<int>(s) - 32768) * 0x1p-15F; }

// The silence value of each format.
template <class T>
constexpr T silence_value() {
  if constexpr (std::is_same_v<T, std::uint16_t>) {
    return 32768;
  } else {
    return T{};
  }
}

}  // namespace orvena::audio_io
