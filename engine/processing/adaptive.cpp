/*
 * Turns each frame's RMS into a smoothed power, tracks its minimum over a ring of blocks, and
 * eases the attenuation limit toward a goal set by that floor.
 */
#include "engine/processing/adaptive.h"

#include <algorithm>
#include <cmath>

namespace orvena::engine {

namespace {
constexpr float kPowerSmoothing = 0.8f;
constexpr float kLimitSmoothing = 0.02f;  // 50 frames (0.5 s)
constexpr float kQuietFloorDb = -68.0f;
constexpr float kFloorRangeDb = 26.0f;    // -68 dB to -42 dB
constexpr float kMildLimitDb = 6.0f;
constexpr float kLimitRangeDb = 34.0f;    // 6 dB to 40 dB
constexpr float kUnlimitedFromDb = 39.5f;
}  // namespace

AttenuationLimit AdaptiveStrength::update(float rms) noexcept {
  // fmax/fmin: a NaN level loses against the floor and the running minima.
  const float p = std::fmax(rms * rms, 1e-14f);
  // Seeds from the first frame: rising from 0 would leave a falsely low minimum in the ring. The
  // count saturates because a wrap to 0 would seed again.
  power_ = updates_ == 0 ? p : power_ + kPowerSmoothing * (p - power_);
  if (updates_ < std::numeric_limits<std::uint32_t>::max()) ++updates_;
  block_minimum_ = std::fmin(block_minimum_, power_);

  if (++frame_count_ == kFramesPerBlock) {
    block_minima_[slot_] = block_minimum_;
    slot_ = (slot_ + 1) % kBlocks;
    block_minimum_ = kNoPower;
    frame_count_ = 0;
  }

  const float floor = floor_power();
  if (floor < kNoPower) {
    const float floor_db = 10.0f * std::log10(std::fmax(1.5f * floor, 1e-14f));
    // A floor_db of -55 gives x = 0.5 and a goal of 23 dB.
    const float x = std::clamp((floor_db - kQuietFloorDb) / kFloorRangeDb, 0.0f, 1.0f);
    const float goal = kMildLimitDb + kLimitRangeDb * x;
    limit_db_ += kLimitSmoothing * (goal - limit_db_);
  }
  // The limit nears its highest goal, 40 dB, in 2% steps, so the cut-off sits a little lower.
  return AttenuationLimit{.limited = limit_db_ < kUnlimitedFromDb, .limit_db = limit_db_};
}

float AdaptiveStrength::floor_power() const noexcept {
  float floor = block_minimum_;
  for (const float minimum : block_minima_) floor = std::fmin(floor, minimum);
  return floor;
}

}  // namespace orvena::engine
