// Chooses the denoiser's attenuation limit for the Auto strength from the
// noise floor: the minimum of the smoothed frame power over the last 2 to
// 2.25 s. A quiet room gets mild suppression (6 dB); a floor at -42 dB or
// louder lifts the limit altogether.
//
//   AdaptiveStrength adaptive;
//   const AttenuationLimit limit = adaptive.update(rms);   // once per frame
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace orvena::engine {

// What the chain asks of the denoiser: suppress by at most `limit_db`, or
// without limit when `limited` is false (the dB value is then unused).
struct AttenuationLimit {
  bool limited = false;
  float limit_db = 0.0f;

  bool operator==(const AttenuationLimit&) const = default;
};

class AdaptiveStrength {
 public:
  static constexpr std::size_t kBlocks = 8;
  static constexpr std::uint32_t kFramesPerBlock = 25;
  static constexpr float kNoPower = std::numeric_limits<float>::max();

  AdaptiveStrength() noexcept { block_minima_.fill(kNoPower); }

  // With the RMS of the frame as it came in; returns the limit now in force.
  AttenuationLimit update(float rms) noexcept;

  // Smallest smoothed power over the current block and the stored ones,
  // `kNoPower` before any frame; the pipeline's noise-floor measurement.
  float floor_power() const noexcept;
  float limit_db() const noexcept { return limit_db_; }

 private:
  std::array<float, kBlocks> block_minima_;
  std::uint32_t frame_count_ = 0;
  std::size_t slot_ = 0;
  std::uint32_t updates_ = 0;
  float power_ = 0.0f;
  float block_minimum_ = kNoPower;
  float limit_db_ = 12.0f;
};

}  // namespace orvena::engine
