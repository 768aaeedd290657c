/*
 * Builds the take sample by sample with a source-filter speech model. Pulses at the pitch rate
 * excite three parallel resonators whose weighted sum is shaped by a per-syllable envelope, then
 * filtered and raw noise are added. The resonators are retuned at syllable starts but keep their
 * past outputs, so samples must be generated in order. A final pass over the whole buffer limits
 * the peak, which is why nothing can be emitted before the loop ends.
 */
#include "platform/coreaudio/sim/voice_sample.h"

#include <array>
#include <cmath>
#include <numbers>

namespace orvena::coreaudio::sim {
namespace {

// Formant frequencies (Hz) of a few vowels, a rough adult average.
constexpr std::array<std::array<double, 3>, 5> kVowels = {{
    {730, 1090, 2440},  // a
    {530, 1840, 2480},  // e
    {270, 2290, 3010},  // i
    {570, 840, 2410},   // o
    {300, 870, 2240},   // u
}};
constexpr std::array<double, 3> kFormantBandwidths = {90, 110, 170};
constexpr std::array<double, 3> kFormantGains = {1.0, 0.5, 0.25};

// Two-pole resonator (one formant).
class Resonator {
 public:
  void tune(double frequency, double bandwidth, double sample_rate) {
    // Pole radius: a positive bandwidth keeps r below 1, so the ringing decays. For 90 Hz at 48000
    // Hz, r is about 0.994 and the input gain about 0.006.
    const double r = std::exp(-std::numbers::pi * bandwidth / sample_rate);
    a1_ = 2.0 * r * std::cos(2.0 * std::numbers::pi * frequency / sample_rate);
    a2_ = -r * r;
    gain_ = 1.0 - r;
  }
  double step(double x) {
    const double y = gain_ * x + a1_ * y1_ + a2_ * y2_;
    y2_ = y1_;
    y1_ = y;
    return y;
  }

 private:
  double a1_ = 0, a2_ = 0, gain_ = 0, y1_ = 0, y2_ = 0;
};

class Random {
 public:
  // Uniform in [-1, 1).
  double next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<double>(state_ >> 11) / static_cast<double>(1ULL << 52) - 1.0;
  }

 private:
  // Must not be zero: shifts and XORs would then yield zero forever.
  std::uint64_t state_ = 0x9E3779B97F4A7C15ULL;
};

}  // namespace

std::vector<float> make_voice_with_noise(double sample_rate, double seconds) {
  // Clamping first matters because converting a negative double to an unsigned size is undefined;
  // a negative duration gives an empty take.
  const auto count = static_cast<std::size_t>(std::max(0.0, sample_rate * seconds));
  std::vector<float> out(count);
  std::array<Resonator, 3> formants;
  Random random;
  double glottal_phase = 0.0;
  double pink = 0.0;
  constexpr double kSyllableSeconds = 0.25;
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / sample_rate;
    const auto syllable = static_cast<std::size_t>(t / kSyllableSeconds);
    // Retunes when the previous sample fell in another syllable. The first sample needs its own
    // test: its predecessor's small negative time truncates to syllable 0 as well, leaving the
    // filters at their zero coefficients.
    if (i == 0 || static_cast<std::size_t>((t - 1.0 / sample_rate) / kSyllableSeconds) != syllable) {
      // Stepping by 3 through 5 vowels visits them all before repeating: indices 0, 3, 1, 4, 2.
      const auto& vowel = kVowels[(syllable * 3) % kVowels.size()];
      for (std::size_t f = 0; f < formants.size(); ++f) formants[f].tune(vowel[f], kFormantBandwidths[f], sample_rate);
    }
    // Every fourth syllable is a pause; the others rise and fall smoothly.
    const double within = std::fmod(t, kSyllableSeconds) / kSyllableSeconds;
    const double envelope = syllable % 4 == 3 ? 0.0 : std::pow(std::sin(std::numbers::pi * within), 2.0);
    const double pitch = 140.0 + 30.0 * std::sin(2.0 * std::numbers::pi * 0.7 * t);
    glottal_phase += pitch / sample_rate;
    double excitation = 0.0;
    if (glottal_phase >= 1.0) {
      // Keeping the fraction instead of resetting to zero stops the pitch from drifting through
      // rounding to whole samples.
      glottal_phase -= 1.0;
      excitation = 1.0;
    }
    double voiced = 0.0;
    for (std::size_t f = 0; f < formants.size(); ++f) voiced += kFormantGains[f] * formants[f].step(excitation);
    // Leaky-integrated white noise: a darker, room-like background.
    pink = 0.97 * pink + 0.03 * random.next();
    out[i] = static_cast<float>(3.0 * envelope * voiced + 0.05 * pink + 0.002 * random.next());
  }
  float peak = 0.0F;
  for (float v : out) peak = std::max(peak, std::abs(v));
  // Only scales down: a peak of 0.9 halves every sample, while a quieter take is left alone. An
  // empty take has peak 0 and skips the division.
  if (peak > 0.45F) {
    for (float& v : out) v *= 0.45F / peak;
  }
  return out;
}

}  // namespace orvena::coreaudio::sim
