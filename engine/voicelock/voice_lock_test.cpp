/*
 * Drives VoiceLock through installation, switching off and enrolment, with an embedder whose
 * results and failures come from a script shared with the test. The failure tests install nothing
 * or a known print first, then check that generation and thresholds did not move. Two of them also
 * write that print to a directory under the test temp path, read it back after the failed
 * enrolment and remove the directory. The remaining test covers the conversion of a similarity to
 * thousandths.
 */
#include "engine/voicelock/voice_lock.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <limits>

#include <gtest/gtest.h>

#include "common/log.h"
#include "engine/voicelock/testing/scripted_network.h"

namespace orvena::voicelock {
namespace {

using testing::Script;

// A continuous sine of amplitude 0.1, which the enrolment is expected to keep as speech
// throughout. The length is a whole number of frames, so no partial frame is lost and the frame
// count decides the number of chunks: 300 give two, 450 give three.
std::vector<float> speech(size_t frames) {
  std::vector<float> samples(frames * kFrameSamples);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * std::sin(static_cast<float>(i) * 0.05f);
  return samples;
}

TEST(VoiceLock, StartsSwitchedOffWithoutModelOrPrint) {
  const auto voice_lock = VoiceLock::create();
  EXPECT_FALSE(voice_lock->enabled());
  EXPECT_FALSE(voice_lock->model_present());
  EXPECT_FALSE(voice_lock->enrolled());
  EXPECT_EQ(voice_lock->similarity(), 0);
  EXPECT_EQ(voice_lock->generation(), 0u);
  EXPECT_EQ(voice_lock->gate_cell()->load_state(), GateState::Unknown);
  // No print is installed, so the defaults of Thresholds show through unchanged.
  EXPECT_EQ(voice_lock->thresholds().accept, 0.45f);
  EXPECT_EQ(voice_lock->thresholds().reject, 0.35f);
}

TEST(VoiceLock, InstallingAPrintDerivesThresholdsAndStartsAGeneration) {
  // Both variables must be in place before set_voiceprint, which applies the overrides. OPEN holds
  // a number and replaces accept; "abc" is not one, so the derived reject stays.
  setenv("ORVENA_VL_OPEN", "0.6", 1);
  setenv("ORVENA_VL_CLOSE", "abc", 1);
  log::ScopedCapture capture;
  const auto voice_lock = VoiceLock::create();
  // A new gate already starts at Unknown, so Foreign is stored first to make the reset visible.
  voice_lock->gate_cell()->store_state(GateState::Foreign);
  voice_lock->set_voiceprint(Voiceprint{2, {1.0f}, 6, 0.8f, 0.15f});
  // Removed before the checks so that they cannot reach later tests; the thresholds are already
  // stored and no longer depend on them.
  unsetenv("ORVENA_VL_OPEN");
  unsetenv("ORVENA_VL_CLOSE");

  EXPECT_EQ(voice_lock->thresholds().accept, 0.6f);                 // the override
  // Mean 0.8 with spread 0.15 derives 0.5 / 0.4. The value is computed, not parsed, so it is
  // compared with a tolerance.
  EXPECT_NEAR(voice_lock->thresholds().reject, 0.4f, 1e-6f);        // derived, CLOSE ignored
  EXPECT_EQ(voice_lock->generation(), 1u);
  EXPECT_EQ(voice_lock->gate_cell()->load_state(), GateState::Unknown);
  EXPECT_TRUE(voice_lock->enrolled());
  const auto entries = capture.sink().entries();
  // Exactly one entry: installing a print logs once, with the thresholds after the overrides.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "Voice Lock : empreinte chargée");
  EXPECT_EQ(entries[0].target, "orvena_engine::voicelock");
  EXPECT_EQ(entries[0].field("version"), "2");
  EXPECT_EQ(entries[0].field("segments"), "6");
  EXPECT_EQ(entries[0].field("accept"), "0.6");
  EXPECT_EQ(entries[0].field("reject"), "0.4");
}

TEST(VoiceLock, SwitchingOffResetsTheGateAndTheGeneration) {
  const auto voice_lock = VoiceLock::create();
  voice_lock->set_enabled(true);
  EXPECT_TRUE(voice_lock->enabled());
  // Switching on does not start a generation; the increment checked below comes from switching
  // off.
  EXPECT_EQ(voice_lock->generation(), 0u);
  voice_lock->gate_cell()->store_state(GateState::Foreign);
  voice_lock->set_enabled(false);
  EXPECT_FALSE(voice_lock->enabled());
  EXPECT_EQ(voice_lock->generation(), 1u);
  EXPECT_EQ(voice_lock->gate_cell()->load_state(), GateState::Unknown);
}

TEST(VoiceLock, EnrolmentBuildsAndInstallsAPrint) {
  const auto voice_lock = VoiceLock::create();
  const auto script = std::make_shared<Script>();
  // One scripted value for each of the three chunks.
  script->similarities = {0.9f, 0.8f, 0.9f};
  voice_lock->install_embedder(testing::scripted_embedder(script));
  log::ScopedCapture capture;

  const auto print = voice_lock->enroll_processed(speech(450));  // 3 chunks
  ASSERT_TRUE(print) << print.error().chain();
  // The model ran once per chunk, and the chunks were equally long.
  EXPECT_EQ(script->frame_counts, (std::vector<std::uint32_t>{148, 148, 148}));
  EXPECT_EQ(print->version, 2u);
  EXPECT_EQ(print->segments, 3u);
  ASSERT_TRUE(print->self_similarity_mean.has_value());
  EXPECT_TRUE(voice_lock->enrolled());
  EXPECT_EQ(voice_lock->generation(), 1u);
  EXPECT_TRUE(capture.sink().contains(log::Level::Info, "Voice Lock enrolled"));
  EXPECT_TRUE(capture.sink().contains(log::Level::Info, "Voice Lock : empreinte chargée"));
  // Both sides run the same derivation on the same statistics, so they must be equal to the bit.
  // This holds while the two override variables are unset.
  EXPECT_EQ(voice_lock->thresholds().accept,
            Thresholds::from_self_similarity(print->self_similarity_mean, print->self_similarity_std).accept);
}

TEST(VoiceLock, FailedEnrolmentChangesNothing) {
  struct Case {
    const char* name;
    size_t frames;
    bool with_model;
    // Counted from 0, so 1 fails the second chunk; -1 means that no run fails.
    int failing_run;
    const char* error;
  };
  // 299 frames are one short of a second chunk. The no-model row needs 300, since with fewer the
  // speech check would answer first and hide the model error.
  const Case cases[] = {
      {"299 kept frames", 299, true, -1, "moins de 3 s de voix détectée — recommencez la calibration en parlant"},
      {"no model", 300, false, -1, "speaker model not loaded"},
      {"embedding fails on the second chunk", 300, true, 1, "scripted failure"},
  };
  for (const Case& c : cases) {
    const auto voice_lock = VoiceLock::create();
    const auto script = std::make_shared<Script>();
    if (c.failing_run >= 0) script->failing_runs = {c.failing_run};
    if (c.with_model) voice_lock->install_embedder(testing::scripted_embedder(script));
    const auto result = voice_lock->enroll_processed(speech(c.frames));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.error) << c.name;
    EXPECT_FALSE(voice_lock->enrolled()) << c.name;
    // Still 0, so set_voiceprint was not reached.
    EXPECT_EQ(voice_lock->generation(), 0u) << c.name;
  }
}

TEST(VoiceLock, FailedEnrolmentKeepsThePreviousPrintAndFile) {
  const auto path = voiceprint_path(std::filesystem::path(::testing::TempDir()) / "failed_enrolment");
  // These statistics give an accept of 0.7, well away from the default 0.45, so the later check
  // can tell a kept print from a lost one.
  const Voiceprint previous{2, {1.0f, 0.0f}, 4, 0.92f, 0.03f};
  ASSERT_TRUE(write_voiceprint(path, previous));
  const auto voice_lock = VoiceLock::create();
  const auto script = std::make_shared<Script>();
  voice_lock->install_embedder(testing::scripted_embedder(script));
  // This installation is generation 1; finding 1 again at the end shows that the failed enrolment
  // installed nothing.
  voice_lock->set_voiceprint(previous);
  // The embedder shares this script, so the failure takes effect although the model is already
  // installed.
  script->failing_runs = {0};

  // As the calibration run does: only a new print is written.
  const auto enrolled = voice_lock->enroll_processed(speech(300));
  EXPECT_FALSE(enrolled);
  if (enrolled) {
    ASSERT_TRUE(write_voiceprint(path, *enrolled));
  }

  EXPECT_EQ(voice_lock->generation(), 1u);
  EXPECT_NEAR(voice_lock->thresholds().accept, 0.7f, 1e-6f);
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  // Compares the whole record, so embedding, segments and statistics must all have survived the
  // write and the read.
  EXPECT_EQ(Voiceprint::from_json(text.str()), previous);
  std::filesystem::remove_all(path.parent_path());
}

// A model that gives NaN or infinity for one chunk would make a print that
// is written with nulls and refused at the next start: the enrolment fails
// instead, and the previous print stays in force and on disk.
TEST(VoiceLock, NonFiniteEnrolmentKeepsThePreviousPrintAndFile) {
  // Both values are tried because neither is finite, and each must be refused with the same
  // message.
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(bad);
    const auto path = voiceprint_path(std::filesystem::path(::testing::TempDir()) / "non_finite_enrolment");
    const Voiceprint previous{2, {1.0f, 0.0f}, 4, 0.92f, 0.03f};
    ASSERT_TRUE(write_voiceprint(path, previous));
    const auto voice_lock = VoiceLock::create();
    const auto script = std::make_shared<Script>();
    voice_lock->install_embedder(testing::scripted_embedder(script));
    voice_lock->set_voiceprint(previous);
    // Only the middle chunk is bad: one such value among good ones must be enough to refuse the
    // print.
    script->similarities = {0.9f, bad, 0.9f};

    const auto enrolled = voice_lock->enroll_processed(speech(450));
    ASSERT_FALSE(enrolled);
    EXPECT_EQ(enrolled.error().message(), "enrollment gave values that are not finite numbers");
    // The count stays at the 1 of the first installation, since the finite check comes before
    // set_voiceprint.
    EXPECT_EQ(voice_lock->generation(), 1u);
    EXPECT_NEAR(voice_lock->thresholds().accept, 0.7f, 1e-6f);
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(Voiceprint::from_json(text.str()), previous);
    std::filesystem::remove_all(path.parent_path());
  }
}

TEST(VoiceLock, SimilarityInThousandths) {
  // The negative case tells truncation from rounding down: -0.8765 gives -876, not -877. 1e12 and
  // minus infinity lie outside int32 and must stop at its limits.
  const std::pair<float, std::int32_t> cases[] = {
      {0.8765f, 876}, {-0.8765f, -876}, {1.0f, 1000}, {0.0f, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {1e12f, std::numeric_limits<std::int32_t>::max()},
      {-std::numeric_limits<float>::infinity(), std::numeric_limits<std::int32_t>::min()},
  };
  for (const auto& [similarity, expected] : cases) EXPECT_EQ(similarity_thousandths(similarity), expected) << similarity;
}

}  // namespace
}  // namespace orvena::voicelock
