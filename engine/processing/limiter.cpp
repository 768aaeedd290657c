#include "engine/processing/limiter.h"

#include <algorithm>
#include <cmath>

namespace orvena::engine {

Limiter::Limiter() noexcept { gain_line_.fill(1.0f); }

void Limiter::set_threshold(float threshold) noexcept {
  if (std::isfinite(threshold) && !(threshold < 0.0f)) threshold_ = threshold;
}

float Limiter::smallest_gain() const noexcept {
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
  // The loop's running state lives in locals: as members it would be stored
  // and reloaded every sample (the samples may alias it), lengthening the
  // loop's serial dependencies.
  const float threshold = threshold_;
  float envelope = envelope_;
  std::size_t position = position_;
  std::size_t reducing = reducing_gains_;
  for (float& sample : block) {
    const float x = sample;
    const float magnitude = std::fabs(x);
    const float required = magnitude > threshold ? threshold / magnitude : 1.0f;

    const float delayed = delay_line_[position];
    delay_line_[position] = x;
    reducing -= gain_line_[position] < 1.0f ? 1 : 0;
    reducing += required < 1.0f ? 1 : 0;
    gain_line_[position] = required;
    position = position + 1 == kLookahead ? 0 : position + 1;

    // While no gain below 1 is in the line the minimum is 1 without a scan.
    const float smallest = reducing == 0 ? 1.0f : smallest_gain();
    envelope += (smallest - envelope) * (smallest < envelope ? kAttack : kRelease);
    sample = std::clamp(delayed * envelope, -threshold, threshold);
  }
  envelope_ = envelope;
  position_ = position;
  reducing_gains_ = reducing;
}

}  // namespace orvena::engine
