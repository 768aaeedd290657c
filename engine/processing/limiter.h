// Look-ahead peak limiter: delays the signal by 72 samples (1.5 ms at 48 kHz)
// so its gain can start falling before a peak reaches the output, then clips
// hard at the threshold.
//
//   Limiter limiter;
//   limiter.set_threshold(0.9f);
//   limiter.process(frame);   // output = input of 72 samples earlier, limited
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "engine/processing/traits.h"

namespace orvena::engine {

class Limiter final : public AudioProcessor {
 public:
  static constexpr std::size_t kLookahead = 72;
  // 1 - e^(-1/14.4): a 0.3 ms time constant at 48 kHz.
  static constexpr float kAttack = 0.0670881f;
  // 1 - e^(-1/3840): an 80 ms time constant at 48 kHz.
  static constexpr float kRelease = 0.0002603531f;

  Limiter() noexcept;

  void process(std::span<float> block) noexcept override;

  // Takes a threshold that is finite and not negative (-0 included); any
  // other value leaves the threshold in force.
  void set_threshold(float threshold) noexcept;
  float threshold() const noexcept { return threshold_; }

 private:
  float smallest_gain() const noexcept;

  std::array<float, kLookahead> delay_line_{};
  std::array<float, kLookahead> gain_line_;
  std::size_t position_ = 0;
  float threshold_ = 0.95f;
  float envelope_ = 1.0f;
  // Gains below 1 in the gain line; none is the normal case between peaks.
  std::size_t reducing_gains_ = 0;
};

}  // namespace orvena::engine
