/*
 * Describes sample formats by name, width and kind, and converts floats in the nominal range -1 to
 * 1 to integer samples. The 16-bit unsigned conversion builds on the signed one, so both clamp,
 * truncate and treat NaN alike.
 */
#include "audio-io/sample_format.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvena::audio_io {

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  return "";
}

std::size_t sample_size(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8:
      return 1;
    case SampleFormat::I16:
    case SampleFormat::U16:
      return 2;
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32:
      return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64:
      return 8;
  }
  // Reached only by a value outside the enumeration; the stream callbacks divide by this size, so
  // they need a listed format.
  return 0;
}

bool is_float(SampleFormat format) { return format == SampleFormat::F32 || format == SampleFormat::F64; }

// False for the float formats too, so a false result does not mean unsigned.
bool is_signed_integer(SampleFormat format) {
  return format == SampleFormat::I8 || format == SampleFormat::I16 || format == SampleFormat::I32 ||
         format == SampleFormat::I64;
}

std::int32_t f32_to_i32(float x) noexcept {
  if (std::isnan(x)) return 0;
  // A double holds both 32-bit limits exactly, which a float cannot. The limits are tested before
  // the cast because casting an out-of-range value is undefined: 1.0 scales to 2147483648 and
  // returns 2147483647.
  const double scaled = static_cast<double>(x) * 2147483648.0;
  if (scaled >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (scaled <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(scaled);
}

std::int16_t f32_to_i16(float x) noexcept {
  // NaN survives std::clamp; the cast of NaN is then undefined, so map it to 0 like the other formats.
  if (std::isnan(x)) return 0;
  return static_cast<std::int16_t>(std::clamp(x * 32768.0F, -32768.0F, 32767.0F));
}

std::uint16_t f32_to_u16(float x) noexcept {
  // The sum runs from 0 to 65535, so the cast loses nothing; NaN gives 32768, the silence value.
  return static_cast<std::uint16_t>(static_cast<std::int32_t>(f32_to_i16(x)) + 32768);
}

}  // namespace orvena::audio_io
