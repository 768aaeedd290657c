// Speaker features: 48 kHz speech decimated to 16 kHz, then 80-band log-mel
// filterbank frames (25 ms every 10 ms), mean-normalised per band; and
// `embed_48k`, the one call that turns 48 kHz speech into an embedding.
//
//   auto embedding = embed_48k(embedder, window);   // 72000 samples → 148 frames
//
// Plain f32 arithmetic with no state between calls: the filter taps, window
// and mel filters are computed afresh at each call (worker or calibration
// thread, never the real-time path).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "common/error.h"

namespace orvena::voicelock {

class Embedder;

inline constexpr size_t kMelBands = 80;

struct Features {
  size_t frames = 0;
  std::vector<float> values;  // frames × 80, row-major by frame
};

// ⌊len ÷ 3⌋ samples at 16 kHz: a 91-tap windowed-sinc low-pass (6800 Hz),
// centred so that output j lines up with input 3j; zero outside the input.
std::vector<float> resample_48k_to_16k(std::span<const float> samples);

// Log-mel features of 16 kHz samples; no frames below 400 samples.
Features fbank_16k(std::span<const float> samples_16k);

// Decimates, computes the features and runs the embedder on them. The
// embedder is used exclusively for the call: its plan cache may grow.
Expected<std::vector<float>> embed_48k(Embedder& embedder, std::span<const float> samples_48k);

}  // namespace orvena::voicelock
