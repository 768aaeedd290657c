// The activations of the 8-bit recurrent denoiser. tanh and the sigmoid are
// evaluated from a 201-point table with a third-order correction so that the
// network reproduces the trained model's outputs exactly, not just closely.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

namespace orvena::rnnoise {

enum class Activation : std::uint8_t { Tanh = 0, Sigmoid = 1, RectifiedLinear = 2 };

// tanh(0.04 i) rounded to six decimals for i = 0..200, with the three entries
// the model was trained against (70, 170 and 190 differ from a fresh
// rounding in the last digit).
extern const std::array<float, 201> kTanhTable;

inline float tanh_approx(float x) noexcept {
  if (!(x < 8.0f)) return 1.0f;
  if (!(x > -8.0f)) return -1.0f;
  const float sign = x < 0.0f ? -1.0f : 1.0f;
  const float a = std::fabs(x);
  // floor(25 a + 0.5); a is not negative, so truncation is the same and cheaper.
  const int i = static_cast<int>(25.0f * a + 0.5f);
  const float d = a - 0.04f * static_cast<float>(i);
  const float y = kTanhTable[static_cast<std::size_t>(i)];
  return sign * (y + d * (1.0f - y * y) * (1.0f - y * d));
}

inline float sigmoid_approx(float x) noexcept {
  const float half = 0.5f * x;
  if (!(half < 8.0f)) return 1.0f;
  if (!(half > -8.0f)) return 0.0f;
  return 0.5f + 0.5f * tanh_approx(half);
}

inline float activate(Activation activation, float x) noexcept {
  switch (activation) {
    case Activation::Tanh:
      return tanh_approx(x);
    case Activation::Sigmoid:
      return sigmoid_approx(x);
    case Activation::RectifiedLinear:
      return x > 0.0f ? x : 0.0f;
  }
  return x;
}

}  // namespace orvena::rnnoise
