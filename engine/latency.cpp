#include "engine/latency.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

#include "common/realtime_log.h"
#include "common/saturating_cast.h"

namespace orvena::engine {

namespace {

constexpr const char* kTarget = "orvena_engine::latency";
constexpr double kFillSmoothing = 0.01;
constexpr double kIntegralStep = 0.01;
// The integral's bound is the correction's bound divided by the integral
// gain; both are kept to the last bit as the controller was tuned.
constexpr double kIntegralGain = 0.0006250000000000001;
constexpr double kIntegralLimit = 4.799999999999999;
constexpr double kProportionalGain = 0.05;
constexpr double kCorrectionLimit = 0.003;  // ±3000 ppm
constexpr double kDriftErrorSeconds = 0.005;
constexpr std::uint32_t kDriftFrames = 300;  // 3 s of lasting movement
constexpr std::uint32_t kSettleFrames = 300;  // 3 s for the smoothed fill to settle after a jump
constexpr std::uint32_t kOverfullFrames = 30;
// The smoothed fill is kept every half second for five seconds. When a
// move from the reference has lasted the 3 s that make a drift, a step that
// caused it has nearly stopped: over the last second or so the fill moved
// less than a fifth of what it moved in five (a second's smoothing leaves
// under 18 %), where a drift, moving evenly, moved more (22 % or over). Under
// 2.5 ms in five seconds (500 ppm) it is a drift whatever its shape.
constexpr std::uint32_t kHistoryEvery = 50;
constexpr double kStepSeconds = 0.0025;
constexpr double kStoppedShare = 0.2;
constexpr std::size_t kCrossfadeLength = 96;  // 2 ms
// A frame goes unheard when it is this quiet (RMS, about -50 dBFS: what the
// denoiser leaves of the noise) or 20 dB below the last second or so (a
// pause in speech, over whatever noise is left).
constexpr float kQuietRms = 0.003f;
constexpr float kPauseBelowRecent = 0.01f;
constexpr float kRecentSmoothing = 0.02f;

float mean_power(std::span<const float> frame) {
  float power = 0.0f;
  for (float x : frame) power += x * x;
  return power / static_cast<float>(frame.size());
}

std::uint32_t saturating_increment(std::uint32_t n) {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

}  // namespace

Expected<OutputStage> OutputStage::create(std::uint32_t rate, std::size_t base_target, std::size_t capacity) {
  auto converter = StreamResampler::create(kPipelineRate, rate, kFrameSize);
  if (!converter) return std::move(converter).error();
  // At equal rates the converter may be switched on later from the pipeline
  // thread: build it now so that the switch allocates nothing.
  if (auto prepared = converter->prepare_engage(); !prepared) return std::move(prepared).error();
  return OutputStage(rate, base_target, capacity, std::move(*converter));
}

OutputStage::OutputStage(std::uint32_t rate, std::size_t base_target, std::size_t capacity, StreamResampler converter)
    : rate_(rate),
      converter_(std::move(converter)),
      base_target_(base_target),
      capacity_(capacity),
      target_(std::min(capacity / 2, base_target + rate / 200)),
      rate_int_(rate) {
  target_real_ = static_cast<double>(target_);
  update_ceiling();
}

void OutputStage::update_ceiling() noexcept {
  // At most 30 ms above the target, at least 15 ms below the ring's capacity.
  const std::size_t margin = rate_int_ / 100 + rate_int_ / 200;
  const std::size_t below_capacity = capacity_ > margin ? capacity_ - margin : 0;
  ceiling_ = std::min(below_capacity, target_ + static_cast<std::size_t>(std::floor(0.03 * rate_)));
}

void OutputStage::retarget(std::size_t device_buffer) noexcept {
  if (device_buffer == 0 || device_buffer == device_buffer_) return;
  device_buffer_ = device_buffer;
  target_ = std::min(capacity_ / 2, base_target_ + std::max<std::size_t>(device_buffer, rate_int_ / 200));
  update_ceiling();
  target_real_ = static_cast<double>(target_);
}

void OutputStage::restart_drift_watch() noexcept {
  settled_frames_ = 0;
  drift_reference_.reset();
  over_count_ = 0;
  history_count_ = 0;
}

// A clock drift is a fill that keeps moving. A fill that sits off the target
// (the cushion left by a start or an underrun, a thread that is always a bit
// late) or that jumps (a stall and a burst of late callbacks, a trim) is not
// one: the fill is watched against the level it settled at after its last
// jump, and only a lasting move of 5 ms from there counts, unless it came
// fast and stopped: then the level stepped.
void OutputStage::watch_drift(double fill, std::size_t queued) noexcept {
  // More than a device buffer and 20 ms from the smoothed fill: beyond the
  // saw-tooth of callbacks and frames. A ring short of one device buffer has
  // run dry or is about to: the output primes again and starts a new level.
  const double jump = static_cast<double>(device_buffer_ + rate_int_ / 50);
  if (std::fabs(fill - *smoothed_fill_) > jump || queued < std::max<std::size_t>(device_buffer_, 1)) {
    restart_drift_watch();
    return;
  }
  settled_frames_ = saturating_increment(settled_frames_);
  if (settled_frames_ % kHistoryEvery == 0) {
    history_[history_next_] = *smoothed_fill_;
    history_next_ = (history_next_ + 1) % history_.size();
    history_count_ = std::min<std::size_t>(history_count_ + 1, history_.size());
  }
  if (!drift_reference_) {
    if (settled_frames_ >= kSettleFrames) drift_reference_ = *smoothed_fill_;
    return;
  }
  const double moved = (*smoothed_fill_ - *drift_reference_) / rate_;
  if (std::fabs(moved) <= kDriftErrorSeconds) {
    over_count_ = 0;
    return;
  }
  over_count_ = saturating_increment(over_count_);
  if (over_count_ != kDriftFrames || history_count_ != history_.size()) return;
  const std::size_t kept = history_.size();
  const auto moved_since = [&](std::size_t back) {
    return std::fabs(*smoothed_fill_ - history_[(history_next_ + kept - back) % kept]) / rate_;
  };
  // A level that got there fast and has stopped stepped there (a stall of
  // one side, the frames it held back coming at once): it settles afresh,
  // and the step-down takes it back if it settles high.
  const double in_five_seconds = moved_since(kept);
  if (in_five_seconds > kStepSeconds && moved_since(3) < kStoppedShare * in_five_seconds) restart_drift_watch();
}

void OutputStage::apply_correction() noexcept {
  converter_.set_relative_ratio(std::clamp(1.0 + correction_, 1.0 / 1.02, 1.02));
}

void OutputStage::drop_rt(std::span<const float> frame) noexcept {
  if (fade_pending_) return;
  std::copy(frame.begin(), frame.end(), fade_out_frame_.begin());
  fade_pending_ = true;
}

void OutputStage::end_drop_phase(double fill) noexcept {
  dropping_ = false;
  stepping_down_ = false;
  stepped_down_frames_ = 0;
  above_count_ = 0;
  ++trims_;
  smoothed_fill_ = fill;
  restart_drift_watch();
}

void OutputStage::control_rate() noexcept {
  if (converter_.converting()) {
    apply_correction();
    return;
  }
  if (frames_ < kDriftFrames + 1 || over_count_ < kDriftFrames) return;
  ORVENA_RT_INFO(kTarget, "Dérive d'horloge détectée : rééchantillonneur de sortie activé",
                 log::rt_field("fill", saturating_cast<std::uint64_t>(smoothed_fill_.value_or(0.0))),
                 log::rt_field("target", target_));
  static_cast<void>(converter_.engage(last_frame_));  // prepared at creation: cannot fail
  if (converter_.converting()) apply_correction();
}

bool OutputStage::process(std::span<const float> frame, std::size_t queued, std::vector<float>& staging,
                          double device_held) noexcept {
  assert(frame.size() == kFrameSize && "the output stage takes 480-sample frames");
  // What waits in the ring, plus what the device took and has not played.
  const double fill_real = std::fmax(static_cast<double>(queued) + device_held, 0.0);
  const auto fill = saturating_cast<std::uint64_t>(std::round(fill_real));

  ++frames_;
  smoothed_fill_ = smoothed_fill_ ? *smoothed_fill_ + kFillSmoothing * (fill_real - *smoothed_fill_) : fill_real;
  // The controller runs only while the converter does: a level that sat off
  // the target before says nothing about the clocks, and what it would have
  // summed up meanwhile would swing the level once the converter starts.
  if (converter_.converting()) {
    const double error = (*smoothed_fill_ - target_real_) / rate_;
    integral_ = std::clamp(integral_ + kIntegralStep * error, -kIntegralLimit, kIntegralLimit);
    correction_ =
        std::clamp(-(kIntegralGain * integral_ + kProportionalGain * error), -kCorrectionLimit, kCorrectionLimit);
  }
  watch_drift(fill_real, queued);

  if (fill > ceiling_) {
    above_count_ = saturating_increment(above_count_);
    if (above_count_ >= kOverfullFrames && !dropping_) dropping_ = true;
  } else {
    above_count_ = 0;
  }
  const std::uint64_t resume_at = target_ + rate_int_ / 200;
  if (dropping_ && fill > resume_at) {
    drop_rt(frame);
    return false;
  }
  if (dropping_) end_drop_phase(fill_real);
  // A level that settled more than 5 ms above the target after its last
  // jump, with the rate converter off (which would steer it back itself).
  if (!stepping_down_ && !dropping_ && !converter_.converting() && drift_reference_ &&
      *drift_reference_ > static_cast<double>(resume_at)) {
    stepping_down_ = true;
  }
  const float power = mean_power(frame);
  const bool quiet = power < kQuietRms * kQuietRms || power < kPauseBelowRecent * recent_power_;
  recent_power_ += kRecentSmoothing * (power - recent_power_);
  if (stepping_down_ && fill > resume_at) {
    if (quiet) {
      drop_rt(frame);
      ++stepped_down_frames_;
      restart_drift_watch();  // the level moves on purpose
      return false;
    }
  } else if (stepping_down_ && stepped_down_frames_ > 0) {
    end_drop_phase(fill_real);
  } else {
    stepping_down_ = false;  // the level came back by itself
  }

  std::span<const float> output = frame;
  if (fade_pending_) {
    fade_pending_ = false;
    std::copy(frame.begin(), frame.end(), crossfade_frame_.begin());
    for (std::size_t i = 0; i < kCrossfadeLength; ++i) {
      const float t = (static_cast<float>(i) + 0.5f) / static_cast<float>(kCrossfadeLength);
      crossfade_frame_[i] = t * crossfade_frame_[i] + (1.0f - t) * fade_out_frame_[i];
    }
    output = crossfade_frame_;
  }

  control_rate();
  converter_.process(output, staging);
  std::copy(output.begin(), output.end(), last_frame_.begin());
  return true;
}

}  // namespace orvena::engine
