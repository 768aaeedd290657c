// The analyses on real speech (espeak-ng, generated at test time) under the
// conditions a calibration meets: levels, noises, hum, clipping, a room.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/calibration/derived_config.h"
#include "engine/calibration/environment.h"
#include "engine/calibration/score.h"
#include "engine/calibration/signal.h"
#include "engine/calibration/speech.h"
#include "engine/calibration/testing/test_signals.h"
#include "engine/calibration/vad.h"

namespace orvena::engine::calibration {
namespace {

using namespace testing;

// Everything the tests read from one take, with the total length of its speech segments.
struct Analysed {
  std::vector<Segment> segments;
  SignalResult signal;
  EnvironmentResult environment;
  SpeechResult speech;
  float speech_seconds = 0.0f;
};

Analysed analyse(const std::vector<float>& take) {
  Analysed a;
  // Comes first: the three analyses below all work from these same segments.
  a.segments = detect_segments(take);
  a.signal = signal::analyze(take, a.segments);
  a.environment = environment::analyze(take, a.segments);
  a.speech = speech::analyze(take, a.segments);
  for (const Segment& s : a.segments) {
    // Segment bounds are sample indices at 48 kHz, so a segment of 24000 samples counts as 0.5 s.
    if (s.is_speech) a.speech_seconds += static_cast<float>(s.end - s.start) / 48000.0f;
  }
  return a;
}

// Generates the spoken text once for the suite and shares it between the tests. Each test derives
// its own takes from it at the level it needs.
class RealSpeech : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Holds either the samples or the error. The error is kept so that SetUp can report it in each
    // test.
    voice_ = new Expected<std::vector<float>>(spoken_french(
        "Bonjour, je lis ce texte pour regler mon microphone. Le soleil brille sur la mer, "
        "et les enfants jouent dans le jardin."));
  }
  static void TearDownTestSuite() {
    delete voice_;
    voice_ = nullptr;
  }
  // The setup installs espeak-ng and sox: without them the tests fail.
  void SetUp() override { ASSERT_TRUE(*voice_) << voice_->error().chain(); }
  // The first dereference follows the pointer, the second opens the Expected. That needs a voice
  // that was generated, which SetUp guarantees: a fatal failure there keeps the test body from
  // running.
  static std::vector<float> take_at(float speech_db) { return calibration_take(**voice_, speech_db); }

  static Expected<std::vector<float>>* voice_;
};
Expected<std::vector<float>>* RealSpeech::voice_ = nullptr;

// Amplitude, not power, hence the division by 20: -20 dB gives 0.1 and -40 dB gives 0.01.
float db_to_amplitude(float db) { return std::pow(10.0f, db / 20.0f); }

// A take in a quiet room: the speech and a -80 dBFS hiss.
std::vector<float> quiet_room(std::vector<float> take) {
  add(take, white_noise(take.size(), 0.0001f, 1));
  return take;
}

// Follows the speech level through the whole chain, from the measured level to the distance class
// and on to the gain settings. Quieter speech must give a farther class, a higher target and a
// larger maximum gain.
TEST_F(RealSpeech, LevelDecidesDistanceAndGain) {
  struct Case {
    float speech_db;
    Distance distance;
    float agc_target_rms, agc_max_gain;
  };
  for (const Case c : {Case{-18.0f, Distance::Close, 0.08f, 5.0f}, Case{-28.0f, Distance::Medium, 0.1f, 10.0f},
                       Case{-40.0f, Distance::Far, 0.15f, 20.0f}}) {
    const Analysed a = analyse(quiet_room(take_at(c.speech_db)));
    EXPECT_GT(a.speech_seconds, 8.0f) << c.speech_db;
    // The measured level may differ from the requested one by 1 dB, so the case levels should stay
    // clear of the limits between distance classes.
    EXPECT_NEAR(a.speech.speaking_level_db, c.speech_db, 1.0f);
    EXPECT_EQ(a.environment.distance, c.distance) << c.speech_db;
    EXPECT_GE(a.speech.fundamental_freq_hz, 80.0f);
    EXPECT_LE(a.speech.fundamental_freq_hz, 400.0f);
    EXPECT_EQ(a.signal.clipping_count, 0u);
    EXPECT_GT(a.signal.headroom_db, 0.0f);
    const PipelineConfig config = derive_pipeline_config(a.signal, a.environment, a.speech);
    // Compared exactly: the settings are expected to be fixed steps, not values computed from the
    // level.
    EXPECT_EQ(config.agc_target_rms, c.agc_target_rms) << c.speech_db;
    EXPECT_EQ(config.agc_max_gain, c.agc_max_gain) << c.speech_db;
  }
}

TEST_F(RealSpeech, NoiseRaisesTheBackgroundAndTheStrength) {
  for (const bool pink : {false, true}) {
    // Starting values beyond any real reading, so the first noise level passes the comparisons
    // with its predecessor. They are reset for each kind of noise.
    float previous_background = -200.0f;
    float previous_snr = 200.0f;
    for (const float noise_db : {-60.0f, -40.0f, -30.0f}) {
      // A new take for every level, because the noise is added in place and would otherwise pile
      // up.
      std::vector<float> take = take_at(-20.0f);
      add(take, pink ? pink_noise(take.size(), db_to_amplitude(noise_db), 2)
                     : white_noise(take.size(), db_to_amplitude(noise_db), 2));
      const Analysed a = analyse(take);
      const std::string name = (pink ? "pink " : "white ") + std::to_string(noise_db);
      EXPECT_GE(a.environment.background_noise_db, noise_db) << name;
      EXPECT_GT(a.environment.background_noise_db, previous_background) << name;
      EXPECT_LT(a.signal.snr_db, previous_snr) << name;
      // Two separate analyses report this figure and must agree exactly, not just closely.
      EXPECT_EQ(a.signal.noise_floor_db, a.environment.background_noise_db) << name;
      // After the last round this holds the reading at -30 dBFS, which the strength check below
      // the loop uses.
      previous_background = a.environment.background_noise_db;
      previous_snr = a.signal.snr_db;
    }
    // At -30 dBFS of noise under -20 dBFS speech the pauses read above
    // -25 dB: full noise reduction.
    EXPECT_EQ(derive_pipeline_config({}, {.background_noise_db = previous_background}, {}).denoise_strength,
              Strength::High);
  }
  // Noise as loud as the voice hides it: too little speech for a calibration.
  std::vector<float> drowned = take_at(-20.0f);
  // Noise and speech are both at -20 dB here, against a gap of at least 10 dB in the loop above.
  add(drowned, white_noise(drowned.size(), db_to_amplitude(-20.0f), 2));
  EXPECT_LT(analyse(drowned).speech_seconds, 1.0f);
}

TEST_F(RealSpeech, MainsHumCountsAsBackgroundNoise) {
  // The same voice and hiss without hum, as the baseline for the comparison below.
  const Analysed clean = analyse(quiet_room(take_at(-20.0f)));
  for (const float hz : {50.0f, 60.0f}) {
    std::vector<float> take = quiet_room(take_at(-20.0f));
    add(take, sine(take.size(), hz, 0.02f));  // -37 dBFS RMS
    const Analysed a = analyse(take);
    EXPECT_GT(a.speech_seconds, 5.0f) << hz;
    // One dB below the level of the added hum, which leaves a small margin for the measurement.
    EXPECT_GE(a.environment.background_noise_db, -38.0f) << hz;
    EXPECT_GT(a.environment.background_noise_db, clean.environment.background_noise_db) << hz;
    // The pitch search stops at 80 Hz, so the hum is never taken for the voice.
    EXPECT_GE(a.speech.fundamental_freq_hz, 80.0f) << hz;
  }
}

TEST_F(RealSpeech, ClippingLowersTheLimiterAndTheHardwareScore) {
  // Both takes are built the same way and differ only in the overdrive, so a difference in score
  // comes from the clipping.
  const Analysed clean = analyse(quiet_room(take_at(-18.0f)));
  std::vector<float> take = quiet_room(take_at(-18.0f));
  overdrive(take, 8.0f);
  const Analysed a = analyse(take);
  EXPECT_GT(a.signal.clipping_pct, 0.5f);
  // 0 dB is full scale: a clipped take reaches it, which leaves practically no headroom.
  EXPECT_FLOAT_EQ(a.signal.peak_db, 0.0f);
  EXPECT_LT(a.signal.headroom_db, 0.1f);
  // Clipping gives the lower threshold of 0.85; the unclipped take further down gets 0.9.
  EXPECT_EQ(derive_pipeline_config(a.signal, a.environment, a.speech).limiter_threshold, 0.85f);
  EXPECT_LT(compute_hardware_score(a.signal), compute_hardware_score(clean.signal));
  EXPECT_EQ(derive_pipeline_config(clean.signal, clean.environment, clean.speech).limiter_threshold, 0.9f)
      << "the clean take peaks within 3 dB of full scale";
}

// Compares one dry take with two reverberated copies of it. The dry one must stay under 100 ms and
// keep the 80 Hz high-pass, the wet ones must exceed 150 ms and move it to 100 Hz.
TEST_F(RealSpeech, RoomReverberationLengthensTheDecay) {
  const std::vector<float> dry = quiet_room(take_at(-20.0f));
  const Analysed a_dry = analyse(dry);
  EXPECT_LT(a_dry.environment.reverb_ms, 100.0f);
  EXPECT_EQ(derive_pipeline_config(a_dry.signal, a_dry.environment, a_dry.speech).highpass_cutoff, 80.0f);
  for (const float rt60 : {0.3f, 0.8f}) {
    // Made from the dry take each time, so the second room isn't added on top of the first.
    std::vector<float> wet = reverberate(dry, rt60, 4);
    scale(wet, 0.5f);
    const Analysed a = analyse(wet);
    EXPECT_GT(a.environment.reverb_ms, 150.0f) << rt60;
    EXPECT_EQ(derive_pipeline_config(a.signal, a.environment, a.speech).highpass_cutoff, 100.0f) << rt60;
    // Equal scores are accepted: the room must not raise the score, but it need not lower it.
    EXPECT_LE(compute_environment_score(a.environment), compute_environment_score(a_dry.environment)) << rt60;
  }
}

}  // namespace
}  // namespace orvena::engine::calibration
