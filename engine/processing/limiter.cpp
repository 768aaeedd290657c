#include "engine/processing/limiter.h"

#include <algorithm>
#include <cmath>

namespace orvena::engine {

Limiter::Limiter() noexcept { gain_line_.fill(1.0f); }

void Limiter::set_threshold(float threshold) noexcept {
  if (std::isfinite(threshold) && !(threshold < 0.0f)) threshold_ = threshold;
}

float Limiter::smallest_gain() const noexcept {
  if (reducing_gains_ == 0) return 1.0f;
  // Independent lanes keep the loop free of a serial dependency, so it
  // vectorises without reordering anything (a minimum is exact in any order).
  constexpr std::size_t kLanes = 8;
  static_assert(kLookahead % kLanes == 0);
  std::array<float, kLanes> lanes;
  lanes.fill(1.0f);
  for (std::size_t i = 0; i < kLookahead; i += kLanes) {
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      const float g = gain_line_[i + lane];
      lanes[lane] = g < lanes[lane] ? g : lanes[lane];
    }
  }
  float smallest = lanes[0];
  for (std::size_t lane = 1; lane < kLanes; ++lane) smallest = std::min(smallest, lanes[lane]);
  return smallest;
}

void Limiter::process(std::span<float> block) noexcept {
  for (float& sample : block) {
    const float x = sample;
    const float magnitude = std::fabs(x);
    const float required = magnitude > threshold_ ? threshold_ / magnitude : 1.0f;

    const float delayed = delay_line_[position_];
    delay_line_[position_] = x;
    reducing_gains_ -= gain_line_[position_] < 1.0f ? 1 : 0;
    reducing_gains_ += required < 1.0f ? 1 : 0;
    gain_line_[position_] = required;
    position_ = (position_ + 1) % kLookahead;

    const float smallest = smallest_gain();
    envelope_ += (smallest - envelope_) * (smallest < envelope_ ? kAttack : kRelease);
    sample = std::clamp(delayed * envelope_, -threshold_, threshold_);
  }
}

}  // namespace orvena::engine
