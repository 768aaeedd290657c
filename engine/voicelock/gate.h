// The Voice Lock stage of the microphone chain, on the pipeline thread: it
// tracks a noise floor, tells speech frames from the rest, numbers speech
// segments, taps speech frames for the Voice Lock worker and ducks the frame
// while the worker has published that a foreign speaker is talking.
//
//   auto [tap, consumer] = make_spsc_ring<TapFrame>(kTapRingFrames);
//   RtGate gate(std::move(tap), voice_lock->enabled_cell(), voice_lock->gate_cell());
//   chain.process_frame(frame, limit, &gate);   // pipeline thread, every 480-sample frame
//
// The worker's decision arrives through `GateShared` only; the gate never
// blocks, allocates, locks or logs.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/spsc_ring.h"
#include "engine/processing/traits.h"

namespace orvena::voicelock {

inline constexpr size_t kFrameSamples = 480;   // 10 ms at 48 kHz
inline constexpr size_t kTapRingFrames = 200;  // pipeline → worker

enum class GateState : std::uint8_t { Unknown = 0, Owner = 1, Foreign = 2 };

// The worker's published decision. The worker stores `decided_segment`
// before `state`; the gate loads `state` before `decided_segment`. Both are
// relaxed: a frame that sees a new state with the previous segment ducks one
// frame at the milder level, which the ramp smooths away.
struct GateShared {
  std::atomic<std::uint32_t> decided_segment{0};
  std::atomic<std::uint8_t> state{static_cast<std::uint8_t>(GateState::Unknown)};

  void store_state(GateState value) noexcept {
    state.store(static_cast<std::uint8_t>(value), std::memory_order_relaxed);
  }
  GateState load_state() const noexcept {
    return static_cast<GateState>(state.load(std::memory_order_relaxed));
  }
};

// One tapped frame as the gate received it, before the gate's own gain.
struct TapFrame {
  std::array<float, kFrameSamples> samples{};
  std::uint32_t segment = 0;
  bool is_speech = false;  // a speech frame or a hangover frame
};

// The speech rule shared by the gate and the enrolment: RMS against a
// tracked floor, with an 8-frame hangover after the last speech frame.
class SpeechActivity {
 public:
  // Judges one frame and updates the floor and hangover; true when the frame
  // counts as speech (a speech frame or a hangover frame).
  bool update_rt(std::span<const float> frame) noexcept;
  float noise_floor() const noexcept { return noise_floor_; }

 private:
  float noise_floor_ = 1e-4f;
  std::uint32_t hangover_ = 0;
};

// The chain's gate stage (after gain control, before the limiter).
class RtGate final : public engine::AudioProcessor {
 public:
  // `tap` may be empty (no worker): frames are then judged but never tapped.
  RtGate(SpscProducer<TapFrame> tap, std::shared_ptr<const std::atomic<bool>> enabled,
         std::shared_ptr<const GateShared> gate);

  // Pipeline thread only, once per 480-sample frame, whether Voice Lock is
  // on or off (the floor and the segments keep counting).
  void process(std::span<float> frame) noexcept override;

  std::uint32_t segment() const noexcept { return segment_; }
  float gain() const noexcept { return gain_; }
  float noise_floor() const noexcept { return activity_.noise_floor(); }

 private:
  float target_gain_rt(bool enabled) const noexcept;
  void push_tap_rt(std::span<const float> frame, bool active) noexcept;

  SpeechActivity activity_;
  std::uint32_t silent_frames_ = 2147483647;
  std::uint32_t segment_ = 0;
  SpscProducer<TapFrame> tap_;
  std::shared_ptr<const std::atomic<bool>> enabled_;
  std::shared_ptr<const GateShared> gate_;
  float gain_ = 1.0f;
  TapFrame frame_buffer_;
};

}  // namespace orvena::voicelock
