// A second-order IIR section in direct form I, single precision. The chain's
// high-pass and the gain control's loudness weighting use it.
//
//   Biquad hp{.b0 = 0.99f, ...};
//   hp.filter_block(block);
#pragma once

#include <span>

namespace orvena::engine {

struct Biquad {
  float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
  float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;

  float filter(float x) noexcept {
    const float y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }

  // In place. The state lives in locals during the loop: kept in the members,
  // every sample would store and reload it (the samples may alias it).
  void filter_block(std::span<float> block) noexcept {
    Biquad local = *this;
    for (float& x : block) x = local.filter(x);
    *this = local;
  }

  void clear_state() noexcept { x1 = x2 = y1 = y2 = 0.0f; }
};

}  // namespace orvena::engine
