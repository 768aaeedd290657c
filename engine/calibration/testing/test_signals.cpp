/*
 * Makes the audio that calibration tests feed in: synthesized speech, noise, tones, and changes
 * such as gain, clipping and reverberation. Generators return new vectors, while the mixing and
 * gain helpers work in place. Random signals take a seed, so a test can repeat them. The speech
 * path runs external programs and reports their failure as an error, and calibration_take lays
 * such speech out at a chosen level.
 */
#include "engine/calibration/testing/test_signals.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <unistd.h>

namespace orvena::engine::calibration::testing {
namespace {

float rms_of(const float* data, std::size_t n) {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(data[i]) * data[i];
  return n == 0 ? 0.0f : static_cast<float>(std::sqrt(sum / static_cast<double>(n)));
}

}  // namespace

Expected<std::vector<float>> spoken_french(const std::string& text) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "orvena_speech_XXXXXX").string();
  // mkdtemp writes the unique name over the X characters, which is why the pattern is a mutable
  // string and is read only afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return Error("cannot make a temporary folder for the speech");
  const fs::path dir = pattern;
  const fs::path wav = dir / "speech.wav";
  const fs::path raw = dir / "speech.f32";
  const std::string speak = "espeak-ng -v fr -s 150 -w '" + wav.string() + "' \"" + text + "\"";
  const std::string convert = "sox -q '" + wav.string() + "' -r 48000 -c 1 -t f32 '" + raw.string() + "'";
  const int spoke = std::system(speak.c_str());
  // The conversion runs only if the speech was made; -1 marks it as not run.
  const int converted = spoke == 0 ? std::system(convert.c_str()) : -1;
  std::vector<float> samples;
  if (converted == 0) {
    std::ifstream in(raw, std::ios::binary);
    // The raw file has no header, so its size divided by the size of a float is the number of
    // samples.
    in.seekg(0, std::ios::end);
    samples.resize(static_cast<std::size_t>(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
  }
  // The folder is removed before the results are checked, so the error returns below leave nothing
  // behind.
  fs::remove_all(dir);
  // This check comes first, since a failed synthesis also leaves the conversion status non-zero
  // and sox would get the blame.
  if (spoke != 0) return Error("espeak-ng failed (status " + std::to_string(spoke) + ")");
  if (converted != 0) return Error("sox failed (status " + std::to_string(converted) + ")");
  if (samples.empty()) return Error("espeak-ng and sox gave no speech");
  float peak = 0.0f;
  for (const float x : samples) peak = std::max(peak, std::fabs(x));
  // Brings the peak to 1; silence is left alone, as it has no peak to divide by.
  if (peak > 0.0f) scale(samples, 1.0f / peak);
  return samples;
}

float active_level_db(const std::vector<float>& samples) {
  constexpr std::size_t kFrame = 960;
  std::vector<float> frame_rms;
  for (std::size_t start = 0; start + kFrame <= samples.size(); start += kFrame) {
    frame_rms.push_back(rms_of(samples.data() + start, kFrame));
  }
  const float loudest = frame_rms.empty() ? 0.0f : *std::max_element(frame_rms.begin(), frame_rms.end());
  double sum = 0.0;
  std::size_t count = 0;
  for (const float r : frame_rms) {
    // 0.0316 is about -30 dB, so frames more than 30 dB below the loudest count as pauses and do
    // not pull the average down.
    if (r < loudest * 0.0316f) continue;
    sum += static_cast<double>(r) * r;
    ++count;
  }
  return count == 0 ? -96.0f : static_cast<float>(10.0 * std::log10(sum / static_cast<double>(count)));
}

std::vector<float> calibration_take(const std::vector<float>& speech, float speech_db, float seconds,
                                    float lead) {
  const auto total = static_cast<std::size_t>(seconds * kRate);
  std::vector<float> take(total, 0.0f);
  const auto pause = static_cast<std::size_t>(0.4f * kRate);
  std::size_t at = static_cast<std::size_t>(lead * kRate);
  while (!speech.empty() && at < total) {
    // The last repetition is cut where the take ends, so the copy stays inside the buffer.
    const std::size_t n = std::min(speech.size(), total - at);
    std::copy_n(speech.begin(), n, take.begin() + static_cast<std::ptrdiff_t>(at));
    at += n + pause;
  }
  // Measured after the layout, pauses included, because the gate in active_level_db drops them.
  // Going from -40 to -20 dB then needs a gain of 10^(20 / 20) = 10.
  const float current = active_level_db(take);
  scale(take, std::pow(10.0f, (speech_db - current) / 20.0f));
  return take;
}

std::vector<float> white_noise(std::size_t n, float rms, std::uint32_t seed) {
  std::mt19937 generator(seed);
  // With a mean of zero the standard deviation equals the RMS, so the result comes close to the
  // requested level without rescaling.
  std::normal_distribution<float> normal(0.0f, rms);
  std::vector<float> noise(n);
  for (float& x : noise) x = normal(generator);
  return noise;
}

std::vector<float> pink_noise(std::size_t n, float rms, std::uint32_t seed) {
  // Paul Kellet's economy filter over white noise: -3 dB per octave.
  std::vector<float> noise = white_noise(n, 1.0f, seed);
  float b0 = 0.0f, b1 = 0.0f, b2 = 0.0f;
  for (float& x : noise) {
    b0 = 0.99765f * b0 + x * 0.0990460f;
    b1 = 0.96300f * b1 + x * 0.2965164f;
    b2 = 0.57000f * b2 + x * 1.0526913f;
    // The input is overwritten last, because the three filter states above still need the white
    // sample.
    x = b0 + b1 + b2 + x * 0.1848f;
  }
  // The filter changes the level, so the noise is scaled to the requested RMS from what was
  // measured.
  scale(noise, rms / rms_of(noise.data(), noise.size()));
  return noise;
}

std::vector<float> sine(std::size_t n, float hz, float amplitude) {
  std::vector<float> tone(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The phase is computed from the index in double precision, so no rounding error builds up
    // over a long tone.
    tone[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / kRate));
  }
  return tone;
}

std::vector<float> tone_frames(std::size_t frames, float hz, float amplitude) {
  return sine(frames * 960, hz, amplitude);
}

void add(std::vector<float>& into, const std::vector<float>& other) {
  // Mixing stops at the shorter input; the target never grows.
  for (std::size_t i = 0; i < std::min(into.size(), other.size()); ++i) into[i] += other[i];
}

void scale(std::vector<float>& samples, float gain) {
  for (float& x : samples) x *= gain;
}

void overdrive(std::vector<float>& samples, float gain) {
  for (float& x : samples) x = std::clamp(x * gain, -1.0f, 1.0f);
}

std::vector<float> reverberate(const std::vector<float>& dry, float rt60, std::uint32_t seed) {
  // Sparse taps (one every 16 samples on average) keep the convolution cheap
  // while the envelope decays as a room's does: exp(-6.91 t / rt60).
  std::mt19937 generator(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<int> gap(1, 31);
  struct Tap {
    std::size_t delay;
    float gain;
  };
  // The first tap is the direct sound, undelayed and at full gain.
  std::vector<Tap> taps{{0, 1.0f}};
  const auto length = static_cast<std::size_t>(rt60 * kRate);
  for (std::size_t delay = 48; delay < length; delay += static_cast<std::size_t>(gap(generator))) {
    const float t = static_cast<float>(delay) / kRate;
    // At t = rt60 the envelope is exp(-6.91), about 0.001 or -60 dB. Gains and gaps draw from the
    // same generator, so changing the order of the draws changes the room a seed gives.
    taps.push_back({delay, 0.12f * normal(generator) * std::exp(-6.91f * t / rt60)});
  }
  std::vector<float> wet(dry.size(), 0.0f);
  for (const Tap& tap : taps) {
    // Starting at the delay keeps the read index from going below zero; the tail past the end of
    // the dry signal is dropped.
    for (std::size_t i = tap.delay; i < dry.size(); ++i) wet[i] += tap.gain * dry[i - tap.delay];
  }
  return wet;
}

}  // namespace orvena::engine::calibration::testing
