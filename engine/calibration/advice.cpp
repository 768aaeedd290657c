/*
 * Compares the measurements with fixed limits and appends a text for each limit crossed, in the
 * order signal, environment, speech. The tests are independent except for the two speaking levels,
 * which exclude each other, and the closing pitch test, which also looks at what was collected
 * before it. A NaN makes every comparison here false, so it adds no problem text.
 */
#include "engine/calibration/advice.h"

namespace orvena::engine::calibration {

std::vector<std::string> generate_recommendations(const SignalResult& signal,
                                                  const EnvironmentResult& environment,
                                                  const SpeechResult& speech) {
  std::vector<std::string> advice;
  if (signal.snr_db < 20.0f) {
    advice.emplace_back(
        "Rapport signal/bruit faible. Essayez un micro externe ou reduisez le bruit ambiant.");
  }
  if (signal.clipping_pct > 0.1f) {
    advice.emplace_back("Saturation detectee. Reduisez le gain du microphone.");
  }
  if (signal.headroom_db < 3.0f) {
    advice.emplace_back("Marge dynamique tres faible. Baissez le gain pour eviter la distorsion.");
  }
  if (environment.background_noise_db > -30.0f) {
    advice.emplace_back(
        "Bruit de fond eleve. Deplacez-vous dans un endroit plus calme ou utilisez un micro "
        "directionnel.");
  }
  if (environment.reverb_ms > 100.0f) {
    advice.emplace_back(
        "Reverberation detectee. Rapprochez-vous du microphone ou ajoutez un traitement "
        "acoustique.");
  }
  if (environment.distance == Distance::Far) {
    advice.emplace_back("Microphone trop eloigne. Rapprochez-vous a moins de 30 cm.");
  }
  // One branch at most is taken, so the longest list has nine texts rather than ten. Levels of
  // exactly -30 and -6 belong to the accepted range.
  if (speech.speaking_level_db < -30.0f) {
    advice.emplace_back("Niveau vocal tres faible. Parlez plus fort ou rapprochez-vous du micro.");
  } else if (speech.speaking_level_db > -6.0f) {
    advice.emplace_back("Niveau vocal trop eleve. Eloignez-vous legerement ou reduisez le gain.");
  }
  if (speech.speaking_consistency_db > 10.0f) {
    advice.emplace_back("Volume tres irregulier. Maintenez une distance et un volume constants.");
  }
  // Has to stay last, because the all-clear depends on the list still being empty. A missing pitch
  // adds its own text and an otherwise empty list gets the all-clear, so the result always holds
  // at least one text.
  if (speech.fundamental_freq_hz <= 0.0f) {
    advice.emplace_back("Voix non detectee. Assurez-vous de parler pendant la calibration.");
  } else if (advice.empty()) {
    advice.emplace_back("Configuration optimale. Aucun probleme detecte.");
  }
  return advice;
}

}  // namespace orvena::engine::calibration
