/*
 * Computes the speaker network's input from 48 kHz speech. Samples are low-pass filtered and
 * decimated by three, cut into overlapping 400-sample frames, transformed to power spectra and
 * pooled into 80 mel bands, whose logs are then centred over time. The filter taps, window and mel
 * weights are local to each call, so nothing is shared between calls. embed_48k chains the steps
 * and leaves rejecting short input to the embedder.
 */
#include "engine/voicelock/fbank.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include <kiss_fftr.h>

#include "engine/voicelock/embedder.h"

namespace orvena::voicelock {
namespace {

constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;

constexpr size_t kDecimationTaps = 91;
// The middle of the 91 taps, with 45 on either side; the symmetry is what lets output j line up
// with input 3j.
constexpr size_t kDecimationCentre = 45;
constexpr size_t kDecimationFactor = 3;

constexpr size_t kFrameLength = 400;  // 25 ms at 16 kHz
constexpr size_t kFrameShift = 160;   // 10 ms
constexpr size_t kFftSize = 512;
constexpr size_t kFftBins = kFftSize / 2 + 1;
constexpr float kBinHz = 31.25f;  // 16000 / 512
constexpr float kPreEmphasis = 0.97f;
constexpr float kPcmScale = 32768.0f;
constexpr float kEnergyFloor = std::numeric_limits<float>::epsilon();

std::array<float, kDecimationTaps> decimation_taps() {
  std::array<float, kDecimationTaps> taps{};
  float sum = 0.0f;
  for (size_t i = 0; i < kDecimationTaps; ++i) {
    float tap = 0.28333333f;  // 2 × 6800 ÷ 48000
    // At the centre d is 0 and the sinc would be 0 / 0, so the tap keeps its limit value from
    // above.
    if (i != kDecimationCentre) {
      const float d = static_cast<float>(static_cast<int>(i) - static_cast<int>(kDecimationCentre));
      tap = std::sin(d * 0.89011794f) / (d * kPi);  // cut-off 2π × 6800 ÷ 48000
    }
    // Hamming window over 90 intervals, so taps 0 and 90 are both scaled by 0.08.
    tap *= 0.54f - 0.46f * std::cos(static_cast<float>(i) * kTwoPi / 90.0f);
    taps[i] = tap;
    sum += tap;
  }
  for (float& tap : taps) tap /= sum;  // unit gain at 0 Hz
  return taps;
}

float mel(float hz) { return 1127.0f * std::log(1.0f + hz / 700.0f); }

// One non-zero weight of a triangle. Storing only these spares the frame loop from multiplying all
// 257 bins for every band.
struct MelWeight {
  std::uint32_t bin;
  float weight;
};
using MelFilter = std::vector<MelWeight>;

// Triangles on 82 points equally spaced in mel from 20 Hz to 8000 Hz.
std::vector<MelFilter> mel_filters() {
  const float low = mel(20.0f);
  const float step = (mel(8000.0f) - low) / 81.0f;
  std::vector<MelFilter> filters(kMelBands);
  for (size_t band = 0; band < kMelBands; ++band) {
    // Neighbouring triangles share points: a band's centre is the next band's left edge. Band 0
    // runs from mel 31.7 over 66.4 to 101.1, so it takes bin 1 (31.25 Hz, mel 49.2) with weight
    // 0.50 and bin 2 (62.5 Hz, mel 96.4) with 0.14.
    const float left = low + static_cast<float>(band) * step;
    const float centre = low + static_cast<float>(band + 1) * step;
    const float right = low + static_cast<float>(band + 2) * step;
    for (size_t bin = 0; bin < kFftBins; ++bin) {
      const float m = mel(static_cast<float>(bin) * kBinHz);
      if (m <= left || m >= right) continue;
      const float weight = m <= centre ? (m - left) / (centre - left) : (right - m) / (right - centre);
      if (weight > 0.0f) filters[band].push_back({static_cast<std::uint32_t>(bin), weight});
    }
  }
  return filters;
}

std::array<float, kFrameLength> hamming_window() {
  std::array<float, kFrameLength> window{};
  for (size_t k = 0; k < kFrameLength; ++k) {
    // Dividing by 399, the length less one, puts 0.08 at both ends of the window.
    window[k] = 0.54f - 0.46f * std::cos(static_cast<float>(k) * kTwoPi / 399.0f);
  }
  return window;
}

struct FftrDeleter {
  void operator()(kiss_fftr_cfg cfg) const { kiss_fftr_free(cfg); }
};
using FftrConfig = std::unique_ptr<std::remove_pointer_t<kiss_fftr_cfg>, FftrDeleter>;

// Needs at least one frame, or the mean would divide by zero; fbank_16k returns early in that
// case. With exactly one frame each value is its own mean and the result is all zeros.
void subtract_band_means(Features& features) {
  const float frames = static_cast<float>(features.frames);
  for (size_t band = 0; band < kMelBands; ++band) {
    float sum = 0.0f;
    for (size_t t = 0; t < features.frames; ++t) sum += features.values[t * kMelBands + band];
    const float mean = sum / frames;
    for (size_t t = 0; t < features.frames; ++t) features.values[t * kMelBands + band] -= mean;
  }
}

}  // namespace

std::vector<float> resample_48k_to_16k(std::span<const float> samples) {
  const auto taps = decimation_taps();
  const size_t length = samples.size() / kDecimationFactor;
  std::vector<float> out(length);
  const auto input_length = static_cast<std::ptrdiff_t>(samples.size());
  // Output j sums taps l = 0 … 90 in order, so every output is summed the
  // same way; blocks of interior outputs run their sums side by side.
  constexpr size_t kBlock = 8;
  size_t j = 0;
  while (j < length) {
    // The input position under tap 0. It is negative for j below 15 and reaches 0 at j = 15, the
    // first output whose filter lies wholly inside the signal.
    const auto start = static_cast<std::ptrdiff_t>(kDecimationFactor * j) -
                       static_cast<std::ptrdiff_t>(kDecimationCentre);
    // A block reads 3 × 7 + 91 = 112 consecutive inputs from start, and all of them must exist
    // since the inner loops do no bounds checks.
    const bool interior_block =
        start >= 0 && start + static_cast<std::ptrdiff_t>(kDecimationFactor * (kBlock - 1) + kDecimationTaps) <= input_length;
    if (interior_block && j + kBlock <= length) {
      std::array<float, kBlock> sums{};
      const float* x = samples.data() + start;
      for (size_t l = 0; l < kDecimationTaps; ++l) {
        for (size_t k = 0; k < kBlock; ++k) sums[k] += taps[l] * x[kDecimationFactor * k + l];
      }
      std::copy(sums.begin(), sums.end(), out.begin() + static_cast<std::ptrdiff_t>(j));
      j += kBlock;
      continue;
    }
    // Near the edges, taps whose input falls outside the signal are left out.
    const size_t first_tap = static_cast<size_t>(std::max<std::ptrdiff_t>(0, -start));
    const size_t end_tap =
        static_cast<size_t>(std::clamp<std::ptrdiff_t>(input_length - start, 0, kDecimationTaps));
    float sum = 0.0f;
    for (size_t l = first_tap; l < end_tap; ++l) sum += taps[l] * samples[static_cast<size_t>(start + static_cast<std::ptrdiff_t>(l))];
    out[j] = sum;
    ++j;
  }
  return out;
}

Features fbank_16k(std::span<const float> samples) {
  Features features;
  // Besides giving no frames, this keeps the unsigned subtraction below from wrapping. 24000
  // samples give ⌊23600 ÷ 160⌋ + 1 = 148 frames; a tail too short for a whole frame is dropped.
  if (samples.size() < kFrameLength) return features;
  features.frames = (samples.size() - kFrameLength) / kFrameShift + 1;
  features.values.resize(features.frames * kMelBands);

  const auto window = hamming_window();
  const auto filters = mel_filters();
  FftrConfig fft(kiss_fftr_alloc(kFftSize, 0, nullptr, nullptr));
  assert(fft && "kissfft supports 512-point real transforms");
  std::array<float, kFftSize> frame{};
  std::array<kiss_fft_cpx, kFftBins> spectrum{};
  std::array<float, kFftBins> power{};

  for (size_t t = 0; t < features.frames; ++t) {
    const auto x = samples.subspan(t * kFrameShift, kFrameLength);
    float sum = -0.0f;
    for (const float sample : x) sum += sample;
    const float mean = sum / static_cast<float>(kFrameLength);
    // The frame's offset is removed first, then samples in ±1 are brought to the 16-bit PCM range.
    for (size_t i = 0; i < kFrameLength; ++i) frame[i] = (x[i] - mean) * kPcmScale;
    // Backwards, so each output uses its predecessor before emphasis.
    for (size_t i = kFrameLength - 1; i > 0; --i) frame[i] -= kPreEmphasis * frame[i - 1];
    // The first sample has no predecessor and uses itself, which leaves 0.03 of it. This must
    // follow the loop, because frame[1] needs the unchanged frame[0].
    frame[0] -= kPreEmphasis * frame[0];
    for (size_t i = 0; i < kFrameLength; ++i) frame[i] *= window[i];
    // The transform takes 512 points, so 112 zeros follow the 400 windowed samples.
    std::fill(frame.begin() + kFrameLength, frame.end(), 0.0f);

    kiss_fftr(fft.get(), frame.data(), spectrum.data());
    for (size_t k = 0; k < kFftBins; ++k) power[k] = spectrum[k].r * spectrum[k].r + spectrum[k].i * spectrum[k].i;

    float* row = features.values.data() + t * kMelBands;
    for (size_t band = 0; band < kMelBands; ++band) {
      float energy = 0.0f;
      for (const MelWeight& entry : filters[band]) energy += entry.weight * power[entry.bin];
      // Digital silence has zero energy; the floor gives about -15.94 instead of minus infinity,
      // which would turn into NaN when the band mean is subtracted.
      row[band] = std::log(std::max(energy, kEnergyFloor));
    }
  }
  subtract_band_means(features);
  return features;
}

Expected<std::vector<float>> embed_48k(Embedder& embedder, std::span<const float> samples_48k) {
  const std::vector<float> samples_16k = resample_48k_to_16k(samples_48k);
  const Features features = fbank_16k(samples_16k);
  return embedder.embed(features.frames, features.values);
}

}  // namespace orvena::voicelock
