/*
 * Drives the Voice Lock worker without a thread, feeding frames by hand and using a scripted
 * network to choose each similarity. The tests check when embeddings fall due, how decisions
 * become gate states, and what a switch, a new voiceprint or a failure does to work in progress.
 * The frame counts follow from 480 samples per frame: 150 frames fill a window and 100 more make
 * the next embedding due. The script's run counter shows at which frame an embedding was
 * attempted.
 */
#include "engine/voicelock/worker.h"

#include <algorithm>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "engine/voicelock/testing/scripted_network.h"
#include "engine/voicelock/voice_lock.h"

namespace orvena::voicelock {
namespace {

using testing::Script;

// A worker driven turn by turn on the test thread: the tap ring is filled
// by hand and run_once() is called until the ring is drained.
class WorkerTest : public ::testing::Test {
 protected:
  // The worker member is built before this body runs, so it has noted an older generation and an
  // inactive lock. Its first turn therefore sees a change and resets, as it would in live use.
  WorkerTest() {
    voice_lock->install_embedder(testing::scripted_embedder(script));
    voice_lock->set_voiceprint(Voiceprint{2, {1.0f, 0.0f}, 1, {}, {}});  // accept 0.45, reject 0.35
    voice_lock->set_enabled(true);
  }

  // Pushes frames of one segment; returns at which of them (1-based) an
  // embedding was attempted.
  std::vector<int> feed(int frames, std::uint32_t segment, bool speech = true) {
    std::vector<int> embedded_at;
    TapFrame frame;
    frame.segment = segment;
    frame.is_speech = speech;
    frame.samples.fill(0.1f);
    for (int i = 1; i <= frames; ++i) {
      // Frames go in one at a time and the ring is drained after each, so a rise in the run count
      // can be pinned to exactly this frame.
      EXPECT_TRUE(ring.producer.push(frame));
      const int before = script->runs;
      while (worker.run_once()) {
      }
      if (script->runs != before) embedded_at.push_back(i);
    }
    return embedded_at;
  }
  GateState state() const { return voice_lock->gate_cell()->load_state(); }
  std::uint32_t decided_segment() const { return voice_lock->gate_cell()->decided_segment.load(); }

  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<VoiceLock> voice_lock = VoiceLock::create();
  SpscRing<TapFrame> ring = make_spsc_ring<TapFrame>(kTapRingFrames);
  // Declared last because it is built from voice_lock and from the ring's consumer end, which is
  // moved out here; only the producer end is used afterwards.
  VoiceLockWorker worker{voice_lock, std::move(ring.consumer)};
};

TEST_F(WorkerTest, ContinuousSpeechIsJudgedAfterOneAndAHalfSecondsThenEverySecond) {
  // 150 frames are 72000 samples and each further 100 are 48000. The last 50 of the 400 are not
  // enough for a fourth embedding.
  EXPECT_EQ(feed(400, 1), (std::vector<int>{150, 250, 350}));
  EXPECT_EQ(script->frame_counts, (std::vector<std::uint32_t>{148, 148, 148}));
  EXPECT_EQ(state(), GateState::Owner);
  // Similarity is published in thousandths, so 1000 stands for 1.0.
  EXPECT_EQ(voice_lock->similarity(), 1000);
}

TEST_F(WorkerTest, ShortSegmentsAddUpUntilTheFirstWindowIsUsed) {
  std::vector<int> embedded_in_burst;
  // Each burst holds 60 speech frames, so the window fills at the 30th frame of the third (60 + 60
  // + 30).
  for (std::uint32_t burst = 1; burst <= 6; ++burst) {
    if (!feed(60, burst).empty()) embedded_in_burst.push_back(static_cast<int>(burst));
    // The silent frames carry the same segment number and must neither fill the window nor clear
    // it.
    feed(30, burst, /*speech=*/false);
    if (burst == 3) {
      EXPECT_EQ(decided_segment(), 3u);
    }
  }
  // The window fills in the third burst; the fourth starts afresh, so the
  // next one fills in the sixth.
  EXPECT_EQ(embedded_in_burst, (std::vector<int>{3, 6}));
}

TEST(VoiceLockWorker, DecisionsToGateStates) {
  struct Case {
    const char* name;
    std::vector<float> similarities;
    std::vector<GateState> states;  // after each decision
  };
  using enum GateState;
  const Case cases[] = {
      {"ambiguous keeps the state", {0.40f}, {Unknown}},
      {"one foreign never closes", {0.10f}, {Unknown}},
      {"two foreign close", {0.10f, 0.10f}, {Unknown, Foreign}},
      {"owner keeps open after one foreign", {0.90f, 0.10f}, {Owner, Owner}},
      {"ambiguous does not clear the count", {0.10f, 0.40f, 0.10f}, {Unknown, Unknown, Foreign}},
      {"owner opens and clears the count", {0.10f, 0.10f, 0.90f, 0.10f}, {Unknown, Foreign, Owner, Owner}},
  };
  for (const Case& c : cases) {
    // Each case builds its own lock, ring and worker, so no foreign count or gate state carries
    // over from the one before.
    auto voice_lock = VoiceLock::create();
    auto script = std::make_shared<Script>();
    script->similarities.assign(c.similarities.begin(), c.similarities.end());
    voice_lock->install_embedder(testing::scripted_embedder(script));
    voice_lock->set_voiceprint(Voiceprint{2, {1.0f, 0.0f}, 1, {}, {}});
    voice_lock->set_enabled(true);
    auto ring = make_spsc_ring<TapFrame>(kTapRingFrames);
    VoiceLockWorker worker(voice_lock, std::move(ring.consumer));
    TapFrame frame;
    frame.is_speech = true;
    frame.segment = 7;
    std::vector<GateState> states;
    // Feeding goes on until each scripted similarity is used: 150 frames for the first and 100 for
    // each further one, so four take 450. The segment number stays the same, which keeps the
    // window from restarting.
    for (int i = 0; script->runs < static_cast<int>(c.similarities.size()); ++i) {
      const int before = script->runs;
      ASSERT_TRUE(ring.producer.push(frame));
      while (worker.run_once()) {
      }
      if (script->runs != before) states.push_back(voice_lock->gate_cell()->load_state());
    }
    EXPECT_EQ(states, c.states) << c.name;
    // The last similarity is published whatever was decided, Ambiguous included. The expected
    // value is truncated to whole thousandths.
    EXPECT_EQ(voice_lock->similarity(), static_cast<std::int32_t>(c.similarities.back() * 1000.0f)) << c.name;
  }
}

TEST_F(WorkerTest, ForeignDecisionsNameTheirSegment) {
  script->similarities = {0.1f, 0.1f, 0.4f};
  // Embeddings fall at frames 150 and 250, so both 0.1 results are used and the second closes the
  // gate.
  feed(250, 4);
  EXPECT_EQ(state(), GateState::Foreign);
  EXPECT_EQ(decided_segment(), 4u);
  // An ambiguous decision in another segment leaves the decided segment.
  feed(150, 5);
  // The window was already used in segment 4, so segment 5 starts an empty one and needs all 150
  // frames for this third run.
  EXPECT_EQ(script->runs, 3);
  EXPECT_EQ(decided_segment(), 4u);
}

TEST_F(WorkerTest, SwitchingOffAndOnNeedsAFreshWindow) {
  feed(150, 1);
  ASSERT_EQ(state(), GateState::Owner);
  voice_lock->set_enabled(false);
  // No worker turn lies between the switch and this check, so switching off has to clear the gate
  // by itself.
  EXPECT_EQ(state(), GateState::Unknown);
  EXPECT_TRUE(feed(50, 1).empty());  // drained, not used
  voice_lock->set_enabled(true);
  EXPECT_EQ(feed(150, 1), std::vector<int>{150});
}

TEST_F(WorkerTest, NewVoiceprintResetsTheWorker) {
  script->similarities = {0.1f, 0.1f};
  feed(250, 1);
  ASSERT_EQ(state(), GateState::Foreign);
  // The print has the same contents as before, yet setting it still counts as a change and
  // discards the earlier verdict.
  voice_lock->set_voiceprint(Voiceprint{2, {1.0f, 0.0f}, 1, {}, {}});
  EXPECT_EQ(state(), GateState::Unknown);
  // One foreign result after the reset does not close again: the count restarted.
  script->similarities = {0.1f};
  EXPECT_EQ(feed(150, 1), std::vector<int>{150});
  EXPECT_EQ(state(), GateState::Unknown);
}

TEST_F(WorkerTest, ResultComputedAcrossASwitchOffIsDropped) {
  script->similarities = {0.9f};
  // The hook runs in the middle of an embedding. Voice Lock ends up enabled as before, so only the
  // changed generation reveals that the result is out of date.
  script->during_run = [this] {
    voice_lock->set_enabled(false);
    voice_lock->set_enabled(true);
  };
  feed(150, 1);
  EXPECT_EQ(script->runs, 1);
  EXPECT_EQ(state(), GateState::Unknown);
  // The result is dropped before publication, so the similarity is still 0, not 900.
  EXPECT_EQ(voice_lock->similarity(), 0);
}

TEST_F(WorkerTest, EmbeddingFailureIsLoggedAndTheSpacingKept) {
  log::ScopedCapture capture;
  script->failing_runs = {0};
  // The second attempt comes at frame 250, not 151: a failed run uses up the spacing like a
  // successful one.
  EXPECT_EQ(feed(250, 1), (std::vector<int>{150, 250}));
  EXPECT_TRUE(capture.sink().contains(log::Level::Warn, "Voice Lock embedding failed: scripted failure"));
  EXPECT_EQ(state(), GateState::Owner);
}

TEST_F(WorkerTest, InactiveWorkerDrainsTheRingWithoutEmbedding) {
  voice_lock->set_enabled(false);
  EXPECT_TRUE(feed(300, 1).empty());
  // An empty queue shows that the frames were popped and thrown away; left in place, they would
  // fill the ring and be stale once Voice Lock is on again.
  EXPECT_EQ(ring.producer.queued(), 0u);
}

TEST_F(WorkerTest, DebugRecordOfEachDecision) {
  log::ScopedCapture capture;
  // 0.25 is below the reject threshold of 0.35, so the decision is Foreign, but a single one
  // leaves the state Unknown. The record has to show both.
  script->similarities = {0.25f};
  feed(150, 3);
  const auto entries = capture.sink().entries();
  // The record is searched for by its message, so other log entries in the capture do not disturb
  // the test.
  const auto record = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.message == "Voice Lock"; });
  ASSERT_NE(record, entries.end());
  EXPECT_EQ(record->level, log::Level::Debug);
  EXPECT_EQ(record->target, "orvena_engine::voicelock");
  EXPECT_EQ(record->field("decision"), "Foreign");
  EXPECT_EQ(record->field("state"), "Unknown");
  EXPECT_EQ(record->field("segment"), "3");
}

TEST(VoiceLockDecision, ThresholdTable) {
  struct Case {
    float similarity;
    Thresholds thresholds;
    VoiceLockDecision decision;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The rows sit on and beside the limits: accept itself counts as Owner, reject itself is still
  // Ambiguous, and 0.34 is the first Foreign. In the last row 0.5 is above accept and below reject
  // at once, so the order of the tests decides.
  const Case cases[] = {
      {0.45f, {0.45f, 0.35f}, VoiceLockDecision::Owner},
      {0.40f, {0.45f, 0.35f}, VoiceLockDecision::Ambiguous},
      {0.35f, {0.45f, 0.35f}, VoiceLockDecision::Ambiguous},
      {0.34f, {0.45f, 0.35f}, VoiceLockDecision::Foreign},
      {nan, {0.45f, 0.35f}, VoiceLockDecision::Ambiguous},
      {0.5f, {0.4f, 0.6f}, VoiceLockDecision::Owner},  // accept below reject: Owner first
  };
  for (const Case& c : cases) EXPECT_EQ(decide(c.similarity, c.thresholds), c.decision) << c.similarity;
}

}  // namespace
}  // namespace orvena::voicelock
