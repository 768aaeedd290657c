#include "engine/voicelock/gate.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "common/realtime.h"
#include "common/testing/alloc_counter.h"

namespace orvena::voicelock {
namespace {

using Frame = std::array<float, kFrameSamples>;

Frame constant_frame(float value) {
  Frame frame;
  frame.fill(value);
  return frame;
}

constexpr float kSpeech = 0.05f;  // well above the 0.0018 minimum

// A gate wired to its own cells and ring, as the engine builds it.
struct GateBench {
  std::shared_ptr<std::atomic<bool>> enabled = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<GateShared> shared = std::make_shared<GateShared>();
  SpscRing<TapFrame> ring = make_spsc_ring<TapFrame>(kTapRingFrames);
  RtGate gate{std::move(ring.producer), enabled, shared};

  // Processes `count` frames of `value` and returns the last output frame.
  Frame feed(float value, int count = 1) {
    Frame frame{};
    for (int i = 0; i < count; ++i) {
      frame = constant_frame(value);
      gate.process(frame);
    }
    return frame;
  }
  std::vector<TapFrame> drain() {
    std::vector<TapFrame> frames;
    TapFrame frame;
    while (ring.consumer.pop(frame)) frames.push_back(frame);
    return frames;
  }
  void publish(GateState state, std::uint32_t segment) {
    shared->decided_segment.store(segment);
    shared->store_state(state);
  }
  // Voice Lock on, one speech frame (segment 1), and that segment judged foreign.
  void start_ducking() {
    enabled->store(true);
    feed(kSpeech);
    publish(GateState::Foreign, 1);
  }
};

TEST(SpeechActivity, ConstantToneIsSpeechUntilTheFloorCatchesUp) {
  // The floor rises 0.01 dB a frame from 1e-4; a tone of RMS 0.01 stops
  // being speech once 4 × floor reaches it: frame 2796, then 8 hangover frames.
  SpeechActivity activity;
  const Frame tone = constant_frame(0.01f);
  int first_inactive = 0;
  for (int frame = 1; frame <= 4000 && first_inactive == 0; ++frame) {
    if (!activity.update_rt(tone)) first_inactive = frame;
  }
  EXPECT_EQ(first_inactive, 2796 + 8);
}

TEST(SpeechActivity, SilencePullsTheFloorDownToItsMinimum) {
  SpeechActivity activity;
  EXPECT_FALSE(activity.update_rt(constant_frame(0.0f)));
  EXPECT_FLOAT_EQ(activity.noise_floor(), 1e-6f);
  // Above 4 × 1e-6 but not above the absolute minimum: still not speech.
  EXPECT_FALSE(activity.update_rt(constant_frame(0.0017f)));
  EXPECT_TRUE(activity.update_rt(constant_frame(0.0019f)));
}

TEST(RtGate, HangoverAndSegmentNumbering) {
  GateBench bench;
  bench.enabled->store(true);
  bench.feed(0.0f, 5);
  bench.feed(kSpeech);          // one speech frame: opens segment 1
  bench.feed(0.0f, 8 + 29);     // 8 hangover frames, then 29 silent ones
  bench.feed(kSpeech);          // same segment after 29 silent frames
  bench.feed(0.0f, 8 + 30);     // 30 silent frames
  bench.feed(kSpeech);          // next segment

  const std::vector<TapFrame> taps = bench.drain();
  ASSERT_EQ(taps.size(), 5u + 1 + 37 + 1 + 38 + 1);
  std::vector<bool> speech;
  for (const TapFrame& tap : taps) speech.push_back(tap.is_speech);
  // The speech frame and the next 8 are active, the 10th is not.
  for (int i = 5; i < 14; ++i) EXPECT_TRUE(speech[i]) << i;
  EXPECT_FALSE(speech[14]);
  EXPECT_EQ(taps[4].segment, 0u);
  EXPECT_EQ(taps[5].segment, 1u);
  EXPECT_EQ(taps[5 + 1 + 37].segment, 1u);
  EXPECT_EQ(taps.back().segment, 2u);
  EXPECT_EQ(bench.gate.segment(), 2u);
  // The tap carries the frame before the gate's own gain.
  EXPECT_EQ(taps[5].samples[0], kSpeech);
}

TEST(RtGate, NothingIsTappedWhileVoiceLockIsOff) {
  GateBench bench;
  bench.feed(kSpeech, 20);
  EXPECT_TRUE(bench.drain().empty());
  EXPECT_EQ(bench.gate.segment(), 1u);  // segments count with Voice Lock off too
}

// Gain after `samples` of exponential smoothing from `from` toward `to`.
double smoothed(double from, double to, double coefficient, int samples) {
  return to + (from - to) * std::pow(1.0 - coefficient, samples);
}

constexpr double kUp = 0.00415802001953125;
constexpr double kDown = 0.0001735687255859375;

TEST(RtGate, GainTrajectories) {
  struct Case {
    const char* name;
    bool enabled;
    GateState state;
    bool decided_on_current_segment;
    double expected_gain;  // after one frame of speech from gain 1.0
  };
  const Case cases[] = {
      {"off passes", false, GateState::Foreign, true, 1.0},
      {"unknown passes", true, GateState::Unknown, true, 1.0},
      {"owner passes", true, GateState::Owner, true, 1.0},
      {"foreign on its segment ducks to -18 dB", true, GateState::Foreign, true, smoothed(1, 0.125, kDown, 480)},
      {"foreign on a later segment ducks to -6 dB", true, GateState::Foreign, false,
       smoothed(1, 0.5, kDown, 480)},
  };
  for (const Case& c : cases) {
    GateBench bench;
    bench.enabled->store(c.enabled);
    bench.feed(kSpeech);  // segment 1
    bench.publish(c.state, c.decided_on_current_segment ? 1 : 0);
    const Frame out = bench.feed(kSpeech);
    EXPECT_NEAR(bench.gate.gain(), c.expected_gain, 1e-4) << c.name;
    EXPECT_NEAR(out[kFrameSamples - 1], kSpeech * c.expected_gain, 1e-6) << c.name;
    if (c.expected_gain == 1.0) {
      EXPECT_EQ(out, constant_frame(kSpeech)) << c.name << ": settled frames are left untouched";
    }
  }
}

TEST(RtGate, DuckingFollowsTheTimeConstants) {
  GateBench bench;
  bench.start_ducking();
  // 120 ms falling: 12 frames bring the gain about 63 % of the way to 0.125.
  bench.feed(kSpeech, 12);
  EXPECT_NEAR(bench.gate.gain(), smoothed(1, 0.125, kDown, 12 * 480), 1e-4);
  EXPECT_NEAR(bench.gate.gain(), 0.125 + 0.875 * std::exp(-1.0), 0.01);
  // Inactive frames inside a Foreign state are ducked too.
  bench.feed(0.0f, 200);
  EXPECT_NEAR(bench.gate.gain(), 0.125, 1e-3);

  // A new segment the worker has not judged: up toward 0.5 with the fast
  // coefficient (5 ms: 63 % of the way in 240 samples).
  const float before = bench.gate.gain();
  bench.feed(kSpeech);
  EXPECT_EQ(bench.gate.segment(), 2u);
  EXPECT_NEAR(bench.gate.gain(), smoothed(before, 0.5, kUp, 480), 1e-4);
  bench.feed(kSpeech, 2);
  EXPECT_NEAR(bench.gate.gain(), 0.5f, 0.001f);
}

TEST(RtGate, SwitchingOffRampsBackThenLeavesFramesAlone) {
  GateBench bench;
  bench.start_ducking();
  bench.feed(kSpeech, 100);
  ASSERT_LT(bench.gate.gain(), 0.2f);

  bench.enabled->store(false);
  const float ducked = bench.gate.gain();
  bench.feed(kSpeech);
  EXPECT_NEAR(bench.gate.gain(), smoothed(ducked, 1.0, kUp, 480), 1e-4);
  bench.feed(kSpeech, 6);
  EXPECT_EQ(bench.gate.gain(), 1.0f);  // reached 0.9999 and snapped to exactly 1
  EXPECT_EQ(bench.feed(kSpeech), constant_frame(kSpeech));
}

TEST(RtGate, FullRingDropsFramesWithoutAllocating) {
  GateBench bench;
  bench.enabled->store(true);
  bench.publish(GateState::Foreign, 1);
  Frame frame{};
  const auto before = testing::realtime_allocation_count();
  {
    RealtimeScope realtime;
    for (int i = 0; i < 500; ++i) {  // the worker never drains: 300 frames dropped
      frame = constant_frame(i % 50 < 40 ? kSpeech : 0.0f);
      bench.gate.process(frame);
    }
  }
  EXPECT_EQ(testing::realtime_allocation_count(), before);
  EXPECT_EQ(bench.drain().size(), kTapRingFrames);
  EXPECT_LT(bench.gate.gain(), 0.2f);  // audio processing went on
}

TEST(RtGate, WithoutTapTheGateStillJudgesAndDucks) {
  auto enabled = std::make_shared<std::atomic<bool>>(true);
  auto shared = std::make_shared<GateShared>();
  RtGate gate(SpscProducer<TapFrame>(), enabled, shared);
  Frame frame = constant_frame(kSpeech);
  gate.process(frame);
  shared->store_state(GateState::Foreign);
  shared->decided_segment.store(1);
  frame = constant_frame(kSpeech);
  gate.process(frame);
  EXPECT_EQ(gate.segment(), 1u);
  EXPECT_LT(gate.gain(), 1.0f);
}

}  // namespace
}  // namespace orvena::voicelock
