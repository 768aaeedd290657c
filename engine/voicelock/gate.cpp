#include "engine/voicelock/gate.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <utility>

namespace orvena::voicelock {
namespace {

constexpr float kMinNoiseFloor = 1e-6f;
constexpr float kFloorRisePerFrame = 1.0011520385742188f;  // +0.01 dB a frame, 1 dB a second
constexpr float kMinSpeechRms = 0.0018f;
constexpr std::uint32_t kHangoverFrames = 8;
constexpr std::uint32_t kSegmentGapFrames = 30;  // 300 ms of non-speech ends a segment
// Exponential smoothing at 48 kHz: about 5 ms rising, 120 ms falling.
constexpr float kRampUp = 0.00415802001953125f;
constexpr float kRampDown = 0.0001735687255859375f;
constexpr float kSettledGain = 0.9999f;
// Ducking while a foreign speaker is published: the segment the decision
// was made on, and any later segment the worker has not judged yet.
constexpr std::array<float, 2> kDuckGain = {0.5f, 0.125f};

float frame_rms(std::span<const float> frame) noexcept {
  float sum = -0.0f;
  for (const float sample : frame) sum += sample * sample;
  return std::sqrt(sum / static_cast<float>(frame.size()));
}

}  // namespace

bool SpeechActivity::update_rt(std::span<const float> frame) noexcept {
  const float rms = frame_rms(frame);
  if (rms < noise_floor_) {
    noise_floor_ = std::max(rms, kMinNoiseFloor);
  } else {
    noise_floor_ *= kFloorRisePerFrame;
  }
  const float threshold = std::max(4.0f * noise_floor_, kMinSpeechRms);
  if (rms > threshold) {
    hangover_ = kHangoverFrames;
    return true;
  }
  if (hangover_ > 0) {
    --hangover_;
    return true;
  }
  return false;
}

RtGate::RtGate(SpscProducer<TapFrame> tap, std::shared_ptr<const std::atomic<bool>> enabled,
               std::shared_ptr<const GateShared> gate)
    : tap_(std::move(tap)), enabled_(std::move(enabled)), gate_(std::move(gate)) {
  assert(enabled_ && gate_ && "the gate reads the Voice Lock's cells");
}

void RtGate::process(std::span<float> frame) noexcept {
  assert(frame.size() == kFrameSamples && "the gate works on 480-sample frames");
  const bool enabled = enabled_->load(std::memory_order_relaxed);

  const bool active = activity_.update_rt(frame);
  if (active) {
    if (silent_frames_ >= kSegmentGapFrames) ++segment_;
    silent_frames_ = 0;
  } else if (silent_frames_ < std::numeric_limits<std::uint32_t>::max()) {
    ++silent_frames_;
  }

  if (enabled) push_tap_rt(frame, active);
  const float target = target_gain_rt(enabled);
  if (target == 1.0f && gain_ >= kSettledGain) {
    gain_ = 1.0f;
    return;
  }
  const float coefficient = target > gain_ ? kRampUp : kRampDown;
  float gain = gain_;
  for (float& sample : frame) {
    gain = gain + (target - gain) * coefficient;
    sample *= gain;
  }
  gain_ = gain;
}

float RtGate::target_gain_rt(bool enabled) const noexcept {
  if (!enabled || gate_->load_state() != GateState::Foreign) return 1.0f;
  const std::uint32_t decided = gate_->decided_segment.load(std::memory_order_relaxed);
  return kDuckGain[segment_ == decided ? 1 : 0];
}

void RtGate::push_tap_rt(std::span<const float> frame, bool active) noexcept {
  if (!tap_.valid()) return;
  std::copy(frame.begin(), frame.end(), frame_buffer_.samples.begin());
  frame_buffer_.segment = segment_;
  frame_buffer_.is_speech = active;
  // A full ring means the worker is behind: the frame is dropped and the
  // worker copes with the gap.
  (void)tap_.push(frame_buffer_);
}

}  // namespace orvena::voicelock
