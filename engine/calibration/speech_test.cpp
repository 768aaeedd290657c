#include "engine/calibration/speech.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/calibration/testing/test_signals.h"
#include "engine/calibration/vad.h"

namespace orvena::engine::calibration {
namespace {

using testing::sine;

std::vector<Segment> all_speech(const std::vector<float>& take) { return {{0, take.size(), true}}; }

TEST(SpeechAnalysis, NoSpeechGivesTheFallbackRecord) {
  const std::vector<float> take(48000, 0.2f);
  const SpeechResult r = speech::analyze(take, std::vector<Segment>{{0, 48000, false}});
  EXPECT_EQ(r.speaking_level_db, -96.0f);
  EXPECT_EQ(r.speaking_consistency_db, 0.0f);
  EXPECT_EQ(r.voice_energy_db, -96.0f);
  EXPECT_EQ(r.spectrum_low + r.spectrum_mid + r.spectrum_high, 0.0f);
  EXPECT_EQ(r.fundamental_freq_hz, 0.0f);
}

// The autocorrelation is normalised by the overlap length, so the peak of a
// pure tone drifts a few lags from its period: within 3 % of the tone.
TEST(SpeechAnalysis, PitchFromTheFirstTwentyFiveMilliseconds) {
  struct PitchCase {
    float hz;
    std::size_t samples;
    float expected;
  };
  for (const PitchCase c : {PitchCase{120.0f, 48000, 120.0f}, PitchCase{150.0f, 48000, 150.0f},
                            PitchCase{150.0f, 599, 0.0f}, PitchCase{150.0f, 600, 150.0f}}) {
    const auto take = sine(c.samples, c.hz, 0.3f);
    EXPECT_NEAR(speech::analyze(take, all_speech(take)).fundamental_freq_hz, c.expected, c.expected * 0.03f)
        << c.hz << " Hz over " << c.samples;
  }
  // Only the speech samples count: a pitch in the pause is not seen.
  std::vector<float> take = sine(4800, 300.0f, 0.3f);
  const auto voice = sine(48000, 120.0f, 0.3f);
  take.insert(take.end(), voice.begin(), voice.end());
  EXPECT_NEAR(speech::analyze(take, std::vector<Segment>{{0, 4800, false}, {4800, take.size(), true}})
                  .fundamental_freq_hz,
              120.0f, 120.0f * 0.03f);
}

TEST(SpeechAnalysis, ConsistencyIsTheSpreadOfBlockLevels) {
  const auto steady = sine(48000, 1000.0f, 0.3f);
  EXPECT_NEAR(speech::analyze(steady, all_speech(steady)).speaking_consistency_db, 0.0f, 0.01f);

  // Blocks alternating between two levels 6.02 dB apart, plus a silent block
  // that is left out: the sample deviation of ±3.01 dB over 50 blocks.
  std::vector<float> take;
  for (int block = 0; block < 50; ++block) {
    const auto tone = sine(kFrameSamples, 1000.0f, block % 2 == 0 ? 0.1f : 0.2f);
    take.insert(take.end(), tone.begin(), tone.end());
  }
  take.insert(take.end(), kFrameSamples, 0.0f);
  const double half = 10.0 * std::log10(2.0);
  const float expected = static_cast<float>(half * std::sqrt(50.0 / 49.0));
  EXPECT_NEAR(speech::analyze(take, all_speech(take)).speaking_consistency_db, expected, 0.01f);
}

TEST(SpeechAnalysis, BandSharesAndVoiceEnergy) {
  struct BandCase {
    float hz;
    float low, mid, high;
  };
  for (const BandCase c : {BandCase{150.0f, 1, 0, 0}, BandCase{800.0f, 0, 1, 0}, BandCase{4000.0f, 0, 0, 1}}) {
    const auto take = sine(48000, c.hz, 0.3f);
    const SpeechResult r = speech::analyze(take, all_speech(take));
    EXPECT_NEAR(r.spectrum_low, c.low, 1e-3) << c.hz;
    EXPECT_NEAR(r.spectrum_mid, c.mid, 1e-3) << c.hz;
    EXPECT_NEAR(r.spectrum_high, c.high, 1e-3) << c.hz;
  }
  // A 100 Hz tone of amplitude A over M samples has Goertzel power (A·M/2)²,
  // the seven other voice bins about none: E = that / 8.
  const auto take = sine(48000, 100.0f, 0.3f);
  const float expected_db = 20.0f * std::log10(0.3f * 48000.0f / 2.0f / std::sqrt(8.0f));
  EXPECT_NEAR(speech::analyze(take, all_speech(take)).voice_energy_db, expected_db, 0.05f);
  EXPECT_NEAR(speech::goertzel_power(take, 100.0f), std::pow(0.3f * 48000.0f / 2.0f, 2.0f), 1e3f * 7200.0f);
}

TEST(SpeechAnalysis, LevelOfTheSpeechSamplesOnly) {
  std::vector<float> take(9600, 0.001f);
  take.insert(take.end(), 9600, 0.1f);
  const SpeechResult r = speech::analyze(take, std::vector<Segment>{{0, 9600, false}, {9600, 19200, true}});
  EXPECT_NEAR(r.speaking_level_db, -20.0f, 1e-3);
}

}  // namespace
}  // namespace orvena::engine::calibration
