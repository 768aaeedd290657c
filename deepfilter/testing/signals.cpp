#include "deepfilter/testing/signals.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace orvena::deepfilter::testing {

Expected<std::vector<float>> synthesise_speech(const std::string& text) {
  const auto dir = std::filesystem::temp_directory_path() / ("orvena-deepfilter-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto wav = dir / "speech.wav";
  const auto raw = dir / "speech.f32";
  // The text is the test's own constant, so quoting it in single quotes is enough.
  const std::string command = "espeak-ng -v en-us -s 150 -w '" + wav.string() + "' '" + text + "' && sox -q '" +
                              wav.string() + "' -r 48000 -e floating-point -b 32 -t raw '" + raw.string() + "'";
  const int status = std::system(command.c_str());
  std::vector<float> samples;
  if (status == 0) {
    std::ifstream file(raw, std::ios::binary);
    file.seekg(0, std::ios::end);
    samples.resize(static_cast<std::size_t>(file.tellg()) / sizeof(float));
    file.seekg(0);
    file.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
  }
  std::filesystem::remove_all(dir);
  if (status != 0 || samples.empty()) return Error("espeak-ng or sox failed (status " + std::to_string(status) + ")");
  return samples;
}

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
  float b0 = 0, b1 = 0, b2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    b0 = 0.99765f * b0 + white[i] * 0.0990460f;
    b1 = 0.96300f * b1 + white[i] * 0.2965164f;
    b2 = 0.57000f * b2 + white[i] * 1.0526913f;
    out[i] = b0 + b1 + b2 + white[i] * 0.1848f;
  }
  return out;
}

double rms(std::span<const float> x) {
  double sum = 0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return x.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(x.size()));
}

std::vector<float> mix_at_snr(std::span<const float> speech, std::span<const float> noise, float snr_db) {
  const double gain = rms(speech) / (rms(noise.first(speech.size())) * std::pow(10.0, snr_db / 20.0));
  std::vector<float> out(speech.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = speech[i] + static_cast<float>(gain * noise[i]);
  return out;
}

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
  double best_score = -2.0;
  for (std::size_t lag = 0; lag <= max_lag && lag < delayed.size(); ++lag) {
    const std::size_t n = std::min(reference.size(), delayed.size() - lag);
    double dot = 0, ea = 0, eb = 0;
    for (std::size_t i = 0; i < n; ++i) {
      dot += static_cast<double>(reference[i]) * delayed[i + lag];
      ea += static_cast<double>(reference[i]) * reference[i];
      eb += static_cast<double>(delayed[i + lag]) * delayed[i + lag];
    }
    const double score = dot / std::sqrt(ea * eb + 1e-30);
    if (score > best_score) {
      best_score = score;
      best = lag;
    }
  }
  return best;
}

}  // namespace orvena::deepfilter::testing
