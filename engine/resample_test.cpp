/*
 * Tests the streaming resampler and the whole-buffer conversion built on it. Sines check level,
 * phase and filtering against a tone computed at the new rate, while ramps encode each sample's
 * position in its value, so that a lost or repeated sample shows up as a shift. The streaming
 * tests cover pass-through, chunking, the switch to conversion and drift, and the last one counts
 * allocations while all of these run together.
 */
#include "engine/resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "common/realtime.h"
#include "common/testing/alloc_counter.h"

namespace orvena::engine {
namespace {

// Sample i lies at time i / rate, so the same tone made at two rates can be compared directly.
std::vector<float> sine(std::size_t n, double hz, double rate, double amplitude = 0.5) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * i / rate));
  return s;
}

// `from` continues an earlier piece: ramp(480, slope, 480) starts at slope × 480, where the first
// 480 samples ended.
std::vector<float> ramp(std::size_t n, float slope, std::size_t from = 0) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = slope * static_cast<float>(from + i);
  return s;
}

StreamResampler make(std::uint32_t in, std::uint32_t out, std::size_t chunk) {
  auto r = StreamResampler::create(in, out, chunk);
  EXPECT_TRUE(r.has_value());
  return std::move(r).value();
}

TEST(StreamResampler, EqualRatesPassThroughWithoutDelay) {
  auto resampler = make(48000, 48000, 480);
  EXPECT_FALSE(resampler.converting());
  std::vector<float> out;
  std::vector<float> all;
  std::mt19937 random(5);
  // The sizes lie below, at and above the chunk of 480, with an empty call among them. Comparing
  // the totals after each piece shows that no sample waits for the next call.
  for (const std::size_t n : {1, 479, 480, 1000, 0, 7}) {
    std::vector<float> piece(n);
    for (float& x : piece) x = std::uniform_real_distribution<float>(-1, 1)(random);
    resampler.process(piece, out);
    all.insert(all.end(), piece.begin(), piece.end());
    ASSERT_EQ(out, all);
  }
  EXPECT_EQ(resampler.converter_delay(), 0u);
  EXPECT_EQ(resampler.pending(), 0u);
}

TEST(StreamResampler, ChunkIsAtLeastSixteen) {
  EXPECT_EQ(make(44100, 48000, 10).chunk(), 16u);
  EXPECT_EQ(make(44100, 48000, 441).chunk(), 441u);
}

TEST(StreamResampler, RateOfZeroIsAnErrorNotACrash) {
  // The ratio becomes infinite in the first case and 0 in the second; neither gives a converter.
  for (const auto& [in, out] : {std::pair{0u, 48000u}, std::pair{48000u, 0u}}) {
    const auto r = StreamResampler::create(in, out, 480);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "paramètres de rééchantillonnage valides");
  }
  EXPECT_FALSE(resample_buffer(std::vector<float>(100, 0.1f), 0, 48000).has_value());
  EXPECT_FALSE(resample_buffer(std::vector<float>(100, 0.1f), 48000, 0).has_value());
  // Two rates of 0 are equal: nothing to convert, and nothing to engage.
  auto idle = make(0, 0, 480);
  EXPECT_FALSE(idle.engage(std::vector<float>(480, 0.0f)).has_value());
  EXPECT_FALSE(idle.converting());
}

TEST(StreamResampler, HoldsBackAnIncompleteChunk) {
  auto resampler = make(44100, 48000, 441);
  std::vector<float> out;
  resampler.process(std::vector<float>(440, 0.1f), out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(resampler.pending(), 440u);
  // 440 + 2 samples fill one chunk of 441 and leave 1 waiting.
  resampler.process(std::vector<float>(2, 0.1f), out);
  EXPECT_FALSE(out.empty());
  EXPECT_EQ(resampler.pending(), 1u);
}

// Chunking is internal: any split of the input gives the same samples.
TEST(StreamResampler, OutputDoesNotDependOnHowTheInputIsSplit) {
  const auto input = sine(20000, 440.0, 44100.0);
  auto whole = make(44100, 48000, 441);
  std::vector<float> expected;
  whole.process(input, expected);

  auto pieces = make(44100, 48000, 441);
  std::vector<float> got;
  std::mt19937 random(9);
  for (std::size_t at = 0; at < input.size();) {
    // Pieces run from empty to 1500 samples, more than three chunks, and the fixed seed keeps the
    // split repeatable.
    const std::size_t n = std::min<std::size_t>(std::uniform_int_distribution<std::size_t>(0, 1500)(random), input.size() - at);
    pieces.process(std::span(input).subspan(at, n), got);
    at += n;
  }
  // Exact equality is possible because both converters receive the same blocks of 441. Of 20000
  // samples, 45 blocks are converted and 155 stay pending in both.
  EXPECT_EQ(got, expected);
}

TEST(ResampleBuffer, LengthIsTheExactProportion) {
  struct Case {
    std::size_t n;
    std::uint32_t from, to;
    std::size_t expected;
  };
  // Fractions are cut, not rounded: 100000 × 8000 / 48000 is 16666.7 and gives 16666. The 5
  // samples at 8 kHz do not fill a chunk of 80, so their 30 outputs come only from the zero flush.
  for (const Case c : {Case{1000, 44100, 48000, 1088}, Case{1000, 48000, 48000, 1000}, Case{48000, 48000, 44100, 44100},
                       Case{0, 16000, 48000, 0}, Case{5, 8000, 48000, 30}, Case{100000, 48000, 8000, 16666}}) {
    const auto input = sine(c.n, 300.0, c.from);
    const auto out = resample_buffer(input, c.from, c.to);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->size(), c.expected) << c.n << " samples " << c.from << " → " << c.to;
    if (c.from == c.to) {
      EXPECT_EQ(*out, input);
    }
  }
}

// Output sample k lies at input time k × from / to: a converted tone matches
// the same tone generated at the new rate, with no offset (compared away from
// the take's two ends, where the kernel meets the zero padding).
TEST(ResampleBuffer, TonesStayInPhaseAndAtLevel) {
  struct Case {
    std::uint32_t from, to;
    double hz;
  };
  for (const Case c : {Case{44100, 48000, 1000.0}, Case{48000, 44100, 5000.0}, Case{16000, 48000, 3000.0},
                       Case{48000, 16000, 3000.0}, Case{96000, 48000, 15000.0}}) {
    const auto input = sine(c.from, c.hz, c.from);
    const auto out = resample_buffer(input, c.from, c.to);
    ASSERT_TRUE(out.has_value());
    const auto reference = sine(out->size(), c.hz, c.to);
    double worst = 0.0;
    // Written as k + 200 < size because size - 200 would wrap around for a short unsigned size.
    for (std::size_t k = 200; k + 200 < out->size(); ++k) worst = std::max(worst, std::fabs(double((*out)[k]) - reference[k]));
    // Against the amplitude of 0.5, 1e-3 is an error of 0.2 %.
    EXPECT_LT(worst, 1e-3) << c.from << " → " << c.to << " at " << c.hz << " Hz";
  }
}

TEST(ResampleBuffer, RemovesWhatTheNewRateCannotCarry) {
  // Without filtering, the tone would fold down to 16 - 12 = 4 kHz at full level.
  const auto input = sine(48000, 12000.0, 48000.0);  // above 8 kHz, the Nyquist frequency of 16 kHz
  const auto out = resample_buffer(input, 48000, 16000);
  ASSERT_TRUE(out.has_value());
  float peak = 0.0f;
  for (std::size_t k = 200; k + 200 < out->size(); ++k) peak = std::max(peak, std::fabs((*out)[k]));
  // 1e-4 against an amplitude of 0.5 is about 74 dB down.
  EXPECT_LT(peak, 1e-4f);
}

// Engaging mid-stream: the converted stream continues the pass-through one
// with no repeated and no lost sample, even with a history shorter than a
// chunk.
TEST(StreamResampler, EngageContinuesARampWithoutASeam) {
  // 100 samples are less than a chunk, so engage pads them with zeros in front, yet more than the
  // 64 that the kernel reaches back at ratio 1.
  for (const std::size_t history_length : {std::size_t{480}, std::size_t{100}}) {
    auto resampler = make(48000, 48000, 480);
    constexpr float kSlope = 1e-3f;
    std::vector<float> out;
    std::size_t fed = 0;
    std::vector<float> last;
    for (int frame = 0; frame < 10; ++frame, fed += 480) {
      last = ramp(480, kSlope, fed);
      resampler.process(last, out);
    }
    ASSERT_TRUE(resampler.engage(std::span(last).last(history_length)).has_value());
    ASSERT_TRUE(resampler.converting());
    for (int frame = 0; frame < 10; ++frame, fed += 480) resampler.process(ramp(480, kSlope, fed), out);
    // 64 samples wait as the converter's future context.
    ASSERT_EQ(out.size(), fed - 64) << history_length;
    // One lost or repeated sample would shift the ramp by 1e-3, fifty times the tolerance.
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], kSlope * static_cast<float>(i), 2e-5f) << i;
    EXPECT_EQ(resampler.converter_delay(), 64u);
    ASSERT_TRUE(resampler.engage(last).has_value());  // a second engage changes nothing
    std::vector<float> more;
    resampler.process(ramp(480, kSlope, fed), more);
    ASSERT_EQ(more.size(), 480u);
    // The 64 samples held back come out first: 9600 were fed, so this call starts at sample 9536.
    EXPECT_NEAR(more.front(), kSlope * static_cast<float>(fed - 64), 2e-5f);
  }
}

TEST(StreamResampler, RelativeRatioMovesTheOutputRateSmoothly) {
  auto resampler = make(48000, 48000, 480);
  ASSERT_TRUE(resampler.prepare_engage().has_value());
  // An empty history primes the converter with zeros only, which suits a ramp that starts at 0.
  ASSERT_TRUE(resampler.engage({}).has_value());
  std::vector<float> out;
  std::size_t fed = 0;
  constexpr float kSlope = 1e-4f;
  // Four chunks at ratio 1 move the start-up out of the stretch measured below.
  for (; fed < 480 * 4; fed += 480) resampler.process(ramp(480, kSlope, fed), out);

  resampler.set_relative_ratio(1.03);  // outside ±2 %: refused
  EXPECT_EQ(resampler.relative_ratio(), 1.0);
  resampler.set_relative_ratio(1.0 + 5e-10);  // within 1e-9: nothing to do
  EXPECT_EQ(resampler.relative_ratio(), 1.0);
  resampler.set_relative_ratio(NAN);
  EXPECT_EQ(resampler.relative_ratio(), 1.0);
  // The limit itself is accepted.
  resampler.set_relative_ratio(1.02);
  EXPECT_EQ(resampler.relative_ratio(), 1.02);

  const std::size_t before = out.size();
  for (int frame = 0; frame < 50; ++frame, fed += 480) resampler.process(ramp(480, kSlope, fed), out);
  // 50 chunks at 1.02 (the first one ramping up to it).
  EXPECT_NEAR(static_cast<double>(out.size() - before), 50 * 480 * 1.02, 6.0);
  EXPECT_EQ(resampler.converter_delay(), 65u);  // 64 × 1.02
  // The input step per output falls gradually from 1 to 1/1.02, never jumps
  // (measured over 100 outputs, well above the samples' rounding; a repeated
  // or lost sample would move it by 0.01).
  for (std::size_t i = before; i + 100 < out.size(); ++i) {
    // The rise over 100 outputs, divided by 100 slopes, is the input advance per output: 1 at the
    // nominal ratio, about 0.980 at 1.02.
    const double step = (double(out[i + 100]) - out[i]) / (100.0 * kSlope);
    ASSERT_LE(step, 1.0 + 1e-3) << i;
    ASSERT_GE(step, 1.0 / 1.02 - 1e-3) << i;
  }
}

TEST(StreamResampler, SteadyStateAllocatesNothing) {
  auto converting = make(44100, 48000, 441);
  auto drifting = make(48000, 48000, 480);
  // Without this, engage would build its converter inside the counted scope.
  ASSERT_TRUE(drifting.prepare_engage().has_value());
  std::vector<float> out;
  // Each round appends about 480 samples from either resampler, some 960 in all, so the vector
  // never has to grow.
  out.reserve(2000);
  const auto input = sine(441, 1000.0, 44100.0);
  const auto frame = sine(480, 1000.0, 48000.0);
  const auto before = orvena::testing::realtime_allocation_count();
  {
    RealtimeScope rt;
    for (int i = 0; i < 200; ++i) {
      out.clear();
      converting.process(input, out);
      // The switch happens halfway, so the count covers pass-through, the engage call itself and
      // conversion.
      if (i == 100) static_cast<void>(drifting.engage(frame));
      // The factor moves between 1 and 1.00006. Each change is at least 1e-5, far above the 1e-9
      // threshold, so once engaged every round sets a new target.
      drifting.set_relative_ratio(1.0 + 1e-5 * (i % 7));
      drifting.process(frame, out);
    }
  }
  EXPECT_EQ(orvena::testing::realtime_allocation_count(), before);
  EXPECT_TRUE(drifting.converting());
}

}  // namespace
}  // namespace orvena::engine
