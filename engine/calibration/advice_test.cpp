/*
 * Checks the advice rules with a table of cases. Each case starts from measurements that trigger
 * no problem text, changes some of them, and compares the whole returned list with the expected
 * one. Exact comparison of the lists covers the wording, the order and the absence of extra texts
 * at once. Several cases sit exactly on a limit or use NaN, to pin down which side of the
 * comparison they fall on.
 */
#include "engine/calibration/advice.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace orvena::engine::calibration {
namespace {

// The texts are written out again instead of being shared with the implementation, so a change of
// wording there fails here until both are updated.
const std::string kSnr = "Rapport signal/bruit faible. Essayez un micro externe ou reduisez le bruit ambiant.";
const std::string kClip = "Saturation detectee. Reduisez le gain du microphone.";
const std::string kHeadroom = "Marge dynamique tres faible. Baissez le gain pour eviter la distorsion.";
const std::string kNoise =
    "Bruit de fond eleve. Deplacez-vous dans un endroit plus calme ou utilisez un micro directionnel.";
const std::string kReverb =
    "Reverberation detectee. Rapprochez-vous du microphone ou ajoutez un traitement acoustique.";
const std::string kFar = "Microphone trop eloigne. Rapprochez-vous a moins de 30 cm.";
const std::string kQuiet = "Niveau vocal tres faible. Parlez plus fort ou rapprochez-vous du micro.";
const std::string kLoud = "Niveau vocal trop eleve. Eloignez-vous legerement ou reduisez le gain.";
const std::string kIrregular = "Volume tres irregulier. Maintenez une distance et un volume constants.";
const std::string kNoVoice = "Voix non detectee. Assurez-vous de parler pendant la calibration.";
const std::string kOptimal = "Configuration optimale. Aucun probleme detecte.";

// The three arguments of the function under test in one object, so that a single callable can
// alter any of them.
struct Measurements {
  SignalResult signal;
  EnvironmentResult environment;
  SpeechResult speech;
};

// A take with nothing to advise on.
Measurements excellent() {
  Measurements m;
  // Every value is well inside its limit: 45 dB against a minimum of 20, for instance. A case that
  // changes one field therefore sees the effect of that field alone.
  m.signal.snr_db = 45.0f;
  m.signal.clipping_pct = 0.0f;
  m.signal.headroom_db = 12.0f;
  m.environment.background_noise_db = -60.0f;
  m.environment.reverb_ms = 20.0f;
  m.environment.distance = Distance::Close;
  // Between the quiet limit of -30 and the loud limit of -6, so neither level text appears.
  m.speech.speaking_level_db = -15.0f;
  m.speech.speaking_consistency_db = 4.0f;
  // Must be positive: a pitch of zero would replace the all-clear with the text about a missing
  // voice.
  m.speech.fundamental_freq_hz = 140.0f;
  return m;
}

struct AdviceCase {
  const char* name;
  // Edits a fresh copy of the good measurements. A std::function rather than a plain function
  // pointer, because two of the cases capture the NaN value.
  std::function<void(Measurements&)> change;
  // The complete list in order, not just the texts that must be present.
  std::vector<std::string> expected;
};

TEST(Recommendations, RulesInOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The cases at exactly 20, 0.1, -30 and -6 expect the all-clear, which holds the comparisons to
  // being strict. Changing one of them to include its limit would fail here.
  const std::vector<AdviceCase> cases = {
      {"excellent take", [](Measurements&) {}, {kOptimal}},
      {"no pitch", [](Measurements& m) { m.speech.fundamental_freq_hz = 0.0f; }, {kNoVoice}},
      {"NaN pitch still gives the all-clear", [&](Measurements& m) { m.speech.fundamental_freq_hz = nan; }, {kOptimal}},
      {"low snr", [](Measurements& m) { m.signal.snr_db = 19.9f; }, {kSnr}},
      {"snr of exactly 20", [](Measurements& m) { m.signal.snr_db = 20.0f; }, {kOptimal}},
      {"clipping above 0.1 %", [](Measurements& m) { m.signal.clipping_pct = 0.11f; }, {kClip}},
      {"clipping of exactly 0.1 %", [](Measurements& m) { m.signal.clipping_pct = 0.1f; }, {kOptimal}},
      {"small headroom", [](Measurements& m) { m.signal.headroom_db = 2.9f; }, {kHeadroom}},
      {"noisy room", [](Measurements& m) { m.environment.background_noise_db = -29.0f; }, {kNoise}},
      {"reverberant room", [](Measurements& m) { m.environment.reverb_ms = 101.0f; }, {kReverb}},
      {"far away", [](Measurements& m) { m.environment.distance = Distance::Far; }, {kFar}},
      {"quiet voice", [](Measurements& m) { m.speech.speaking_level_db = -31.0f; }, {kQuiet}},
      {"level of exactly -30", [](Measurements& m) { m.speech.speaking_level_db = -30.0f; }, {kOptimal}},
      {"loud voice", [](Measurements& m) { m.speech.speaking_level_db = -5.0f; }, {kLoud}},
      {"level of exactly -6", [](Measurements& m) { m.speech.speaking_level_db = -6.0f; }, {kOptimal}},
      {"irregular volume", [](Measurements& m) { m.speech.speaking_consistency_db = 10.5f; }, {kIrregular}},
      {"a problem and a pitch: no all-clear", [](Measurements& m) { m.signal.snr_db = 5.0f; }, {kSnr}},
      {"everything wrong, quiet branch", [](Measurements& m) {
         m.signal = {.snr_db = 5.0f, .clipping_pct = 2.0f, .headroom_db = 0.0f};
         m.environment = {.background_noise_db = -10.0f, .reverb_ms = 300.0f, .distance = Distance::Far};
         // The level can be too low or too high but not both, so these nine texts are the longest
         // list possible; the loud text has its own case above.
         m.speech = {.speaking_level_db = -50.0f, .speaking_consistency_db = 15.0f, .fundamental_freq_hz = 0.0f};
       }, {kSnr, kClip, kHeadroom, kNoise, kReverb, kFar, kQuiet, kIrregular, kNoVoice}},
      {"all NaN measurements", [&](Measurements& m) {
         m.signal = {.snr_db = nan, .clipping_pct = nan, .headroom_db = nan};
         // The distance is an enumeration and has no NaN, so it takes a value that gives no
         // advice.
         m.environment = {.background_noise_db = nan, .reverb_ms = nan, .distance = Distance::Close};
         m.speech = {.speaking_level_db = nan, .speaking_consistency_db = nan, .fundamental_freq_hz = nan};
       }, {kOptimal}},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that changes don't carry over to the next one.
    Measurements m = excellent();
    c.change(m);
    // The case name is printed on failure, since all cases share this one line.
    EXPECT_EQ(generate_recommendations(m.signal, m.environment, m.speech), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace orvena::engine::calibration
