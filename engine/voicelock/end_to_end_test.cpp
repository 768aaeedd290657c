// Enrolment, worker decisions and the gate together, with a small ONNX
// speaker model and synthetic voices: the enrolled voice passes, another
// voice is ducked.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/voicelock/gate.h"
#include "engine/voicelock/testing/synthetic_voice.h"
#include "engine/voicelock/testing/test_models.h"
#include "engine/voicelock/voice_lock.h"
#include "engine/voicelock/worker.h"

namespace orvena::voicelock {
namespace {


// The pipeline and the worker, stepped in turn on the test thread.
struct Rig {
  explicit Rig(std::shared_ptr<VoiceLock> lock) : voice_lock(std::move(lock)) {}

  // Runs `samples` through the gate frame by frame, letting the worker drain
  // the ring after each frame; returns the gate's output.
  std::vector<float> play(const std::vector<float>& samples) {
    std::vector<float> out(samples.size() / kFrameSamples * kFrameSamples);
    for (size_t start = 0; start + kFrameSamples <= samples.size(); start += kFrameSamples) {
      std::span<float> frame(out.data() + start, kFrameSamples);
      std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(start), kFrameSamples, frame.begin());
      gate.process(frame);
      while (worker.run_once()) {
      }
      states.push_back(voice_lock->gate_cell()->load_state());
    }
    return out;
  }

  std::shared_ptr<VoiceLock> voice_lock;
  SpscRing<TapFrame> ring = make_spsc_ring<TapFrame>(kTapRingFrames);
  RtGate gate{std::move(ring.producer), voice_lock->enabled_cell(), voice_lock->gate_cell()};
  VoiceLockWorker worker{voice_lock, std::move(ring.consumer)};
  std::vector<GateState> states;
};

double rms(std::span<const float> samples) {
  double sum = 0;
  for (const float sample : samples) sum += double(sample) * sample;
  return std::sqrt(sum / samples.size());
}

TEST(VoiceLockEndToEnd, EnrolledVoicePassesAndAnotherVoiceIsDucked) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "voicelock_end_to_end";
  std::filesystem::remove_all(dir);

  // Calibration: enrol from a 15 s take and store the print.
  auto enrolling = VoiceLock::create();
  ASSERT_TRUE(enrolling->load_model(testing::test_models().spectral_shape));
  const auto print = enrolling->enroll_processed(testing::synthetic_speech(testing::kLowVoice, 15.0, 1));
  ASSERT_TRUE(print) << print.error().chain();
  EXPECT_GE(print->segments, 5u);
  EXPECT_GT(*print->self_similarity_mean, 0.95f);
  ASSERT_TRUE(write_voiceprint(voiceprint_path(dir), *print));

  // Start-up: model, then the stored print.
  auto voice_lock = VoiceLock::create();
  ASSERT_TRUE(voice_lock->load_model(testing::test_models().spectral_shape));
  std::ifstream file(voiceprint_path(dir));
  std::stringstream text;
  text << file.rdbuf();
  const auto stored = Voiceprint::from_json(text.str());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, *print);
  voice_lock->set_voiceprint(*stored);
  EXPECT_FLOAT_EQ(voice_lock->thresholds().accept, 0.7f);
  voice_lock->set_enabled(true);

  Rig rig(voice_lock);
  // The owner talks for 3 s: judged after 1.5 s and 2.5 s of speech, passes.
  const auto owner = testing::synthetic_speech(testing::kLowVoice, 3.0, 2);
  const auto owner_out = rig.play(owner);
  EXPECT_EQ(rig.states.back(), GateState::Owner);
  EXPECT_GT(voice_lock->similarity(), 900);
  EXPECT_EQ(owner_out, std::vector<float>(owner.begin(), owner.begin() + owner_out.size()));

  // A pause starts a new segment; another voice talks for 5 s.
  rig.play(std::vector<float>(48000 / 2, 0.0f));
  const auto owner_segment = rig.gate.segment();
  const auto other = testing::synthetic_speech(testing::kHighVoice, 5.0, 3);
  const auto other_out = rig.play(other);
  EXPECT_EQ(rig.gate.segment(), owner_segment + 1);
  EXPECT_LT(voice_lock->similarity(), 600);
  EXPECT_EQ(rig.states.back(), GateState::Foreign);
  EXPECT_EQ(voice_lock->gate_cell()->decided_segment.load(), rig.gate.segment());
  // The first Foreign result alone did not close the gate: the first 2.5 s
  // passed untouched; the last half second is ducked toward -18 dB.
  const size_t closed_at = static_cast<size_t>(
      std::find(rig.states.end() - other.size() / kFrameSamples, rig.states.end(), GateState::Foreign) -
      (rig.states.end() - other.size() / kFrameSamples));
  EXPECT_GE(closed_at, 240u);
  const auto tail = std::span(other_out).last(24000);
  EXPECT_LT(rms(tail), 0.3 * rms(std::span(other).subspan(other_out.size() - 24000, 24000)));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvena::voicelock
