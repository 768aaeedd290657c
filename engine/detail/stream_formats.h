// What the engine's capture, output, recorder and playback callbacks share:
// the four device sample formats they stream, the sample conversions, and the
// one place that picks a callback family member for a stream's format.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>

#include "audio-io/device.h"
#include "audio-io/sample_format.h"

namespace orvena::engine::detail {

// Calls make(std::type_identity<T>{}) with T the sample type of F32, I32, I16
// or U16; none for any other format.
template <class Make>
auto for_stream_format(audio_io::SampleFormat format, Make make)
    -> std::optional<decltype(make(std::type_identity<float>{}))> {
  switch (format) {
    case audio_io::SampleFormat::F32: return make(std::type_identity<float>{});
    case audio_io::SampleFormat::I32: return make(std::type_identity<std::int32_t>{});
    case audio_io::SampleFormat::I16: return make(std::type_identity<std::int16_t>{});
    case audio_io::SampleFormat::U16: return make(std::type_identity<std::uint16_t>{});
    default: return std::nullopt;
  }
}

template <class T>
T to_device(float x) noexcept {
  if constexpr (std::is_same_v<T, float>) {
    return x;
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return audio_io::f32_to_i32(x);
  } else if constexpr (std::is_same_v<T, std::int16_t>) {
    return audio_io::f32_to_i16(x);
  } else {
    return audio_io::f32_to_u16(x);
  }
}

template <class T>
float from_device(T sample) noexcept {
  if constexpr (std::is_same_v<T, float>) {
    return sample;
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return audio_io::i32_to_f32(sample);
  } else if constexpr (std::is_same_v<T, std::int16_t>) {
    return audio_io::i16_to_f32(sample);
  } else {
    return audio_io::u16_to_f32(sample);
  }
}

// True when the device offers at least one configuration in the scope
// ('inpt' or 'outp'); a failing query counts as none.
inline bool has_streams(const audio_io::Device& device, AudioObjectPropertyScope scope) {
  auto configs = audio_io::supported_configs(device, scope);
  return configs && !configs->empty();
}

}  // namespace orvena::engine::detail
