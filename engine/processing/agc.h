// Automatic gain control: measures the K-weighted loudness of each block
// (the BS.1770 weighting for 48 kHz), detects speech activity, and moves a
// gain in dB slowly toward the target, rate-limited per block.
//
//   Agc agc;
//   agc.set_target_db(-20.0f);
//   agc.process(frame);            // every 480-sample frame
//   remember(agc.gain_db());
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "engine/processing/biquad.h"
#include "engine/processing/traits.h"

namespace orvena::engine {

class Agc final : public AudioProcessor {
 public:
  static constexpr std::size_t kHistoryLength = 40;  // 400 ms of 480-sample blocks
  static constexpr std::size_t kMinHistory = 20;     // the gain waits for 200 ms of history
  static constexpr float kMinGainDb = -12.0f;

  Agc() noexcept;

  void process(std::span<float> block) noexcept override;

  // Starts from a remembered gain: both the current and the last applied gain
  // become `gain_db` clamped to [-12 dB, maximum gain], and the gain counts as
  // settled from the start.
  void restore_gain(float gain_db) noexcept;

  void set_target_db(float db) noexcept { target_db_ = db; }
  void set_max_gain_db(float db) noexcept { max_gain_db_ = db; }

  float target_db() const noexcept { return target_db_; }
  float max_gain_db() const noexcept { return max_gain_db_; }
  float gain_db() const noexcept { return gain_db_; }
  float applied_gain_db() const noexcept { return applied_gain_db_; }
  bool settled() const noexcept { return settled_; }
  // Speech activity of the last block.
  bool active() const noexcept { return active_; }

 private:
  float measure_mean_square(std::span<const float> block) noexcept;
  void adjust_gain(float loudness_integrated) noexcept;
  void apply_gain(std::span<float> block) noexcept;

  std::array<float, kHistoryLength> history_{};
  std::size_t history_position_ = 0;
  std::size_t history_count_ = 0;
  float target_db_ = -20.0f;
  float max_gain_db_ = 20.0f;
  float gain_db_ = 0.0f;
  Biquad shelf_;     // stage 1: high shelf
  Biquad highpass_;  // stage 2: revised low-frequency B-curve high-pass
  float applied_gain_db_ = 0.0f;
  bool settled_ = false;
  bool active_ = false;
};

}  // namespace orvena::engine
