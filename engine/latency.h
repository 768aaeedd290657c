// The end of the pipeline: converts each processed 48 kHz frame to the output
// rate and keeps the audio buffered ahead of the output device near a target.
// A slow PI controller trims the output converter's ratio; the converter is
// switched on when a lasting clock drift shows even at equal rates; a buffer
// that stays far too full loses whole frames, with the seam crossfaded; and
// one that settled more than 5 ms above the target (late frames that came
// after an underrun) loses its quiet frames until it is back, so that no
// glitch leaves delay behind for good.
//
//   auto stage = OutputStage::create(out_rate, base_target, ring_capacity);  // Expected
//   stage->retarget(device_buffer_frames);              // when the device reports a size
//   staging.clear();
//   stage->process(frame, queued, staging, device_held);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "engine/resample.h"

namespace orvena::engine {

class OutputStage {
 public:
  static constexpr std::size_t kFrameSize = 480;
  static constexpr std::uint32_t kPipelineRate = 48000;

  // Fails only when no converter can be built for the output rate (0 Hz).
  static Expected<OutputStage> create(std::uint32_t rate, std::size_t base_target, std::size_t capacity);

  // Takes a new output device buffer size (frames); 0 or an unchanged size
  // changes nothing.
  void retarget(std::size_t device_buffer) noexcept;

  // One 480-sample frame; `queued` is what the playback ring holds now, and
  // `device_held` (frames) what the output device took from it and has not
  // played yet. The converted frame is appended to `staging`; returns false
  // when the frame was dropped instead. Allocates nothing once `staging` has
  // room.
  bool process(std::span<const float> frame, std::size_t queued, std::vector<float>& staging,
               double device_held) noexcept;

  std::optional<double> smoothed_fill() const noexcept { return smoothed_fill_; }
  double correction() const noexcept { return correction_; }
  bool converting() const noexcept { return converter_.converting(); }
  std::size_t converter_pending() const noexcept { return converter_.pending(); }
  std::size_t converter_delay() const noexcept { return converter_.converter_delay(); }
  std::uint64_t trims() const noexcept { return trims_; }
  std::size_t target() const noexcept { return target_; }
  std::size_t ceiling() const noexcept { return ceiling_; }

 private:
  OutputStage(std::uint32_t rate, std::size_t base_target, std::size_t capacity, StreamResampler converter);
  void update_ceiling() noexcept;
  void restart_drift_watch() noexcept;
  void watch_drift(double fill, std::size_t queued) noexcept;
  void control_rate() noexcept;
  void apply_correction() noexcept;
  void drop_rt(std::span<const float> frame) noexcept;
  void end_drop_phase(double fill) noexcept;

  std::optional<double> smoothed_fill_;
  double rate_;
  double target_real_;
  double integral_ = 0.0;
  double correction_ = 0.0;
  std::uint64_t frames_ = 0;
  std::uint32_t over_count_ = 0;      // frames the fill has stayed 5 ms from its settled level
  std::uint32_t settled_frames_ = 0;  // frames since the fill last jumped
  std::optional<double> drift_reference_;  // the level it settled at
  std::array<double, 10> history_{};        // the smoothed fill every half second since
  std::size_t history_next_ = 0;
  std::size_t history_count_ = 0;
  StreamResampler converter_;
  std::array<float, kFrameSize> fade_out_frame_{};
  std::array<float, kFrameSize> crossfade_frame_{};
  std::array<float, kFrameSize> last_frame_{};
  std::size_t base_target_;
  std::size_t capacity_;
  std::size_t device_buffer_ = 0;
  std::size_t target_;
  std::size_t ceiling_ = 0;
  std::uint64_t trims_ = 0;
  std::uint32_t rate_int_;
  std::uint32_t above_count_ = 0;
  bool dropping_ = false;
  bool stepping_down_ = false;  // dropping quiet frames back to the target
  std::uint32_t stepped_down_frames_ = 0;
  float recent_power_ = 0.0f;  // the frames' mean power, smoothed over about a second
  bool fade_pending_ = false;
};

}  // namespace orvena::engine
