/*
 * Checks the room analysis on synthetic takes whose segments are written by hand, so the results
 * do not depend on segment detection. The first test builds tails with a known decay after a tone
 * and compares the averaged decay time, including the cases where a segment cannot be measured.
 * The second covers the noise level in pauses and the distance class derived from the speech
 * level.
 */
#include "engine/calibration/environment.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/calibration/testing/test_signals.h"
#include "engine/calibration/vad.h"

namespace orvena::engine::calibration {
namespace {

using testing::tone_frames;

// 50 frames of a 1 kHz tone at 0.5, then `tail` (block k of the tail holds a
// constant of amplitude tail(k)) for `tail_frames` frames.
template <class Tail>
std::vector<float> burst_then(std::size_t tail_frames, Tail tail) {
  std::vector<float> take = tone_frames(50, 1000.0f, 0.5f);
  for (std::size_t k = 0; k < tail_frames; ++k) take.insert(take.end(), kFrameSamples, tail(k));
  return take;
}

struct DecayCase {
  const char* name;
  std::vector<float> take;
  std::vector<Segment> segments;
  float reverb_ms;
};

TEST(EnvironmentAnalysis, DecayAfterSpeechSegments) {
  // The RMS of a sine is its amplitude / √2, here about 0.354, so a tail block counts as decayed
  // once its RMS is below about 0.0354.
  const float ref_rms = 0.5f / std::sqrt(2.0f);
  const auto decaying = [&](std::size_t k) { return ref_rms * std::pow(0.8f, static_cast<float>(k + 1)); };
  const std::vector<DecayCase> cases = {
      {"immediate decay", burst_then(50, [](std::size_t) { return 0.0f; }), {{0, 48000, true}}, 0.0f},
      // 0.8^11 is the first power below 0.1: block 10 → 200 ms.
      {"gradual decay", burst_then(50, decaying), {{0, 48000, true}}, 200.0f},
      {"no decay within 500 ms", burst_then(50, [&](std::size_t) { return ref_rms; }), {{0, 48000, true}},
       500.0f},
      {"less than a block after the segment", [] {
         // 500 samples are fewer than one 960-sample block, so the silent tail is not examined and
         // the 500 ms fallback is expected.
         auto t = tone_frames(50, 1000.0f, 0.5f);
         t.resize(t.size() + 500, 0.0f);
         return t;
       }(), {{0, 48000, true}}, 500.0f},
      {"segment ending the take is not measured", tone_frames(50, 1000.0f, 0.5f), {{0, 48000, true}}, 0.0f},
      {"silent reference is skipped, not counted as 0", [] {
         // The 960 samples before the segment's end are the reference level, silent here. If the
         // segment were measured anyway, the 0.3 tail could never fall below a tenth of zero and
         // the result would be 500, not 0.
         auto t = tone_frames(50, 1000.0f, 0.5f);
         std::fill(t.end() - 960, t.end(), 0.0f);
         t.resize(t.size() + 48000, 0.3f);
         return t;
       }(), {{0, 48000, true}}, 0.0f},
      {"mean over segments", [&] {
         // The first segment decays at once (0 ms) and the second after 200 ms, so the mean is (0
         // + 200) / 2 = 100 ms.
         auto t = burst_then(25, [](std::size_t) { return 0.0f; });
         auto second = burst_then(50, decaying);
         t.insert(t.end(), second.begin(), second.end());
         return t;
       }(), {{0, 48000, true}, {48000, 72000, false}, {72000, 120000, true}, {120000, 168000, false}}, 100.0f},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(environment::analyze(c.take, c.segments).reverb_ms, c.reverb_ms, 1e-3) << c.name;
  }
}

TEST(EnvironmentAnalysis, BackgroundNoiseAndDistance) {
  std::vector<float> take = tone_frames(50, 1000.0f, 0.5f);
  // resize() fills only the new samples, 48000 to 95999, with 0.001, which is 20·log10(0.001) =
  // -60 dB; the tone stays in front as the speech part.
  take.resize(96000, 0.001f);
  const std::vector<Segment> segments = {{0, 48000, true}, {48000, 96000, false}};
  const EnvironmentResult r = environment::analyze(take, segments);
  EXPECT_NEAR(r.background_noise_db, -60.0f, 0.01f);
  EXPECT_EQ(r.distance, Distance::Close);

  // No pause at all: -60 dB; no speech: the level -60 dB puts the speaker far.
  EXPECT_EQ(environment::analyze(take, std::vector<Segment>{{0, 96000, true}}).background_noise_db, -60.0f);
  EXPECT_EQ(environment::analyze(take, std::vector<Segment>{{0, 96000, false}}).distance, Distance::Far);

  struct LevelCase {
    float amplitude_db;
    Distance distance;
  };
  // The levels lie 1 dB to either side of the -20 and -35 dB limits, so rounding in the level
  // arithmetic cannot tip the class.
  for (const LevelCase c : {LevelCase{-19.0f, Distance::Close}, LevelCase{-21.0f, Distance::Medium},
                            LevelCase{-34.0f, Distance::Medium}, LevelCase{-36.0f, Distance::Far}}) {
    // The RMS of a constant signal is its amplitude, so 10^(-19/20) ≈ 0.112 is measured as -19 dB
    // again.
    const std::vector<float> level(4800, std::pow(10.0f, c.amplitude_db / 20.0f));
    EXPECT_EQ(environment::analyze(level, std::vector<Segment>{{0, 4800, true}}).distance, c.distance)
        << c.amplitude_db;
  }
}

}  // namespace
}  // namespace orvena::engine::calibration
