/*
 * Makes test signals and measures how processing changed them. Generators give synthetic speech,
 * noise and hum for 48 kHz, and mix_at_snr combines two signals at a chosen level. The measures
 * compare a reference with an estimate sample by sample, so a delayed output has to be aligned
 * first, for which best_lag finds the shift.
 */
#include "deepfilter/testing/signals.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>

#include "deepfilter/df_state.h"

namespace orvena::deepfilter::testing {

// Speaks the text to a WAV file with espeak-ng, converts it with sox to raw 48 kHz floats and
// reads those back. The process id in the directory name keeps test processes running side by side
// apart.
Expected<std::vector<float>> synthesise_speech(const std::string& text, const std::string& voice) {
  const auto dir = std::filesystem::temp_directory_path() / ("orvena-deepfilter-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto wav = dir / "speech.wav";
  const auto raw = dir / "speech.f32";
  // Text and voice are the caller's own constants, so single quotes are enough.
  const std::string command = "espeak-ng -v '" + voice + "' -s 150 -w '" + wav.string() + "' '" + text +
                              "' && sox -q '" + wav.string() + "' -r 48000 -e floating-point -b 32 -t raw '" +
                              raw.string() + "'";
  const int status = std::system(command.c_str());
  std::vector<float> samples;
  if (status == 0) {
    std::ifstream file(raw, std::ios::binary);
    file.seekg(0, std::ios::end);
    // The file was positioned at its end, so tellg() is its size in bytes.
    samples.resize(static_cast<std::size_t>(file.tellg()) / sizeof(float));
    file.seekg(0);
    file.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
  }
  // Removed before the outcome is checked, so the error path leaves no files either.
  std::filesystem::remove_all(dir);
  if (status != 0 || samples.empty()) return Error("espeak-ng or sox failed (status " + std::to_string(status) + ")");
  return samples;
}

// Unit-variance Gaussian noise. A seed repeats the same samples with one standard library; another
// may map the generator to normal values differently.
std::vector<float> white_noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> out(n);
  for (float& x : out) x = normal(rng);
  return out;
}

std::vector<float> pink_noise(std::size_t n, unsigned seed) {
  // Paul Kellet's economy filter over white noise: within 1 dB of 1/f above 10 Hz at 48 kHz.
  const std::vector<float> white = white_noise(n, seed);
  std::vector<float> out(n);
  // Three one-pole low-pass filters with different corner frequencies, starting from zero; their
  // sum plus some direct white noise approximates the slope.
  float b0 = 0, b1 = 0, b2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    b0 = 0.99765f * b0 + white[i] * 0.0990460f;
    b1 = 0.96300f * b1 + white[i] * 0.2965164f;
    b2 = 0.57000f * b2 + white[i] * 1.0526913f;
    out[i] = b0 + b1 + b2 + white[i] * 0.1848f;
  }
  return out;
}

std::vector<float> mains_hum(std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    double v = 0;
    // Odd harmonics of 50 Hz up to the ninth (50, 150, 250, 350 and 450 Hz), each with amplitude
    // 1/k.
    for (int k = 1; k <= 9; k += 2) v += std::sin(2.0 * std::numbers::pi * 50.0 * k * t) / k;
    out[i] = static_cast<float>(v);
  }
  return out;
}

double rms(std::span<const float> x) {
  double sum = 0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return x.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(x.size()));
}

std::vector<float> mix_at_snr(std::span<const float> speech, std::span<const float> noise, float snr_db) {
  // Only the noise is scaled. With both levels at 0.1 and 20 dB wanted, the gain is 0.1 / (0.1 ×
  // 10) = 0.1. The noise must be at least as long as the speech and not silent.
  const double gain = rms(speech) / (rms(noise.first(speech.size())) * std::pow(10.0, snr_db / 20.0));
  std::vector<float> out(speech.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = speech[i] + static_cast<float>(gain * noise[i]);
  return out;
}

// Splits the estimate into a scaled copy of the reference and a remainder, so a plain volume
// change does not affect the result. For reference {1, 1} and estimate {2, 1} the scale is 1.5,
// target 4.5 and distortion 0.5, which gives about 9.5 dB. The reference must have energy, and the
// estimate must be at least as long.
double si_sdr(std::span<const float> reference, std::span<const float> estimate) {
  double dot = 0, energy = 0;
  for (std::size_t i = 0; i < reference.size(); ++i) {
    dot += static_cast<double>(reference[i]) * estimate[i];
    energy += static_cast<double>(reference[i]) * reference[i];
  }
  const double scale = dot / energy;
  double target = 0, distortion = 0;
  for (std::size_t i = 0; i < reference.size(); ++i) {
    const double t = scale * reference[i];
    target += t * t;
    distortion += (estimate[i] - t) * (estimate[i] - t);
  }
  return 10.0 * std::log10(target / distortion);
}

std::size_t best_lag(std::span<const float> reference, std::span<const float> delayed, std::size_t max_lag) {
  std::size_t best = 0;
  // A normalised correlation lies between −1 and 1, so the first lag tried always replaces this.
  double best_score = -2.0;
  for (std::size_t lag = 0; lag <= max_lag && lag < delayed.size(); ++lag) {
    // Only the overlap is compared, and both energies are taken over it, so a longer lag is not
    // penalised for having fewer samples.
    const std::size_t n = std::min(reference.size(), delayed.size() - lag);
    double dot = 0, ea = 0, eb = 0;
    for (std::size_t i = 0; i < n; ++i) {
      dot += static_cast<double>(reference[i]) * delayed[i + lag];
      ea += static_cast<double>(reference[i]) * reference[i];
      eb += static_cast<double>(delayed[i + lag]) * delayed[i + lag];
    }
    const double score = dot / std::sqrt(ea * eb + 1e-30);
    // Strictly greater, so equal scores keep the smallest lag.
    if (score > best_score) {
      best_score = score;
      best = lag;
    }
  }
  return best;
}

namespace {

constexpr std::size_t kHop = 480;

// One state runs through all hops in order. A 960-sample window at 48 kHz gives 481 bins 50 Hz
// apart, and a trailing partial hop is left out.
std::vector<std::vector<Complex>> short_time_spectra(std::span<const float> x) {
  auto state = DFState::create(48000, 2 * kHop, kHop, 32, 2);
  std::vector<std::vector<Complex>> out;
  for (std::size_t at = 0; at + kHop <= x.size(); at += kHop) {
    out.emplace_back(kHop + 1);
    state->analysis_rt(x.subspan(at, kHop), out.back());
  }
  return out;
}

}  // namespace

// Projects the estimate's spectra onto the reference's within a frequency band, so added sound
// unrelated to the reference largely cancels out in the sum. The estimate must be at least as long
// as the reference and aligned with it.
double speech_gain_db(std::span<const float> reference, std::span<const float> estimate, float low_hz, float high_hz) {
  const auto s = short_time_spectra(reference);
  const auto y = short_time_spectra(estimate.first(reference.size()));
  // The band is half-open: 120 to 4000 Hz takes bins 3 to 79, that is 150 to 3950 Hz.
  const auto first = static_cast<std::size_t>(std::ceil(low_hz / 50.0f));
  const auto last = std::min<std::size_t>(kHop + 1, static_cast<std::size_t>(std::ceil(high_hz / 50.0f)));
  std::vector<double> energy(s.size(), 0.0);
  double loudest = 0;
  for (std::size_t h = 0; h < s.size(); ++h) {
    for (const Complex& z : s[h]) energy[h] += std::norm(z);
    loudest = std::max(loudest, energy[h]);
  }
  double dot = 0, power = 0;
  for (std::size_t h = 0; h < s.size(); ++h) {
    // Skips hops more than 40 dB below the loudest, judged on the whole spectrum and not just the
    // band, so pauses do not count.
    if (energy[h] < loudest * 1e-4) continue;
    for (std::size_t k = first; k < last; ++k) {
      dot += std::real(y[h][k] * std::conj(s[h][k]));
      power += std::norm(s[h][k]);
    }
  }
  // The lower bound keeps the logarithm defined when the correlation is zero or negative.
  return 10.0 * std::log10(std::max(dot, 1e-30) / power);
}

// Slides a half-second window in 10 ms hops and returns the largest level drop from reference to
// estimate, as a negative number of decibels, or 0 when no window lost level. A reference shorter
// than one window also gives 0.
double deepest_dip_db(std::span<const float> reference, std::span<const float> estimate) {
  const std::size_t window = 24000;
  double loudest = 0;
  for (std::size_t at = 0; at + window <= reference.size(); at += kHop) {
    loudest = std::max(loudest, rms(reference.subspan(at, window)));
  }
  double deepest = 0;
  for (std::size_t at = 0; at + window <= reference.size(); at += kHop) {
    const double in = rms(reference.subspan(at, window));
    // Windows more than 20 dB below the loudest are passed over, since a drop in near silence says
    // little.
    if (in < loudest * 0.1) continue;
    // The floor of 1e-12 keeps a fully muted window finite, so it shows as a very deep dip.
    deepest = std::min(deepest, 20.0 * std::log10(std::max(rms(estimate.subspan(at, window)), 1e-12) / in));
  }
  return deepest;
}

}  // namespace orvena::deepfilter::testing
