// The runner over the stored model on the ONNX runtime: set-up, and the
// whole-signal behaviour on synthesised speech in noise.
#include <cmath>
#include <cstdio>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/realtime.h"
#include "common/testing/alloc_counter.h"
#include "deepfilter/df_runner.h"
#include "deepfilter/testing/signals.h"
#include "nn/testing/onnx_builder.h"

namespace orvena::deepfilter {
namespace {

constexpr std::size_t kHop = 480;
constexpr std::size_t kLatency = 1440;

DfRunSettings engine_settings(float limit_db = 100.0f, std::uint8_t mask_reduction = 2) {
  DfRunSettings settings;
  settings.attenuation_limit_db = limit_db;
  settings.mask_reduction = mask_reduction;
  return settings;
}

DfRunner make_runner(const DfRunSettings& settings) {
  auto params = DfParams::default_params();
  EXPECT_TRUE(params);
  auto runner = DfRunner::create(std::move(*params), settings);
  EXPECT_TRUE(runner) << runner.error().chain();
  return std::move(*runner);
}

// Whole hops through the runner; the tail shorter than a hop is dropped.
std::vector<float> run(DfRunner& runner, std::span<const float> input) {
  std::vector<float> output(input.size() / kHop * kHop);
  for (std::size_t at = 0; at < output.size(); at += kHop) {
    auto lsnr = runner.process(input.subspan(at, kHop), std::span(output).subspan(at, kHop));
    EXPECT_TRUE(lsnr) << lsnr.error().message();
  }
  return output;
}

// Half a second of noise alone, then speech, then half a second of noise alone.
class SpeechInNoise : public ::testing::Test {
 protected:
  static constexpr std::size_t kLeadIn = 24000;

  static void SetUpTestSuite() {
    auto speech = testing::synthesise_speech(
        "The quick brown fox jumps over the lazy dog. A clean microphone makes every call easier to follow.");
    if (!speech) {
      speech_error_ = new std::string(speech.error().message());
      return;
    }
    clean_ = new std::vector<float>(kLeadIn, 0.0f);
    const float peak = 0.5f / *std::max_element(speech->begin(), speech->end());
    for (float x : *speech) clean_->push_back(x * peak);
    clean_->resize(clean_->size() + kLeadIn + 2 * kLatency, 0.0f);
  }
  static void TearDownTestSuite() {
    delete clean_;
    delete speech_error_;
    clean_ = nullptr;
    speech_error_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(speech_error_, nullptr) << *speech_error_;
  }

  static std::vector<float>* clean_;
  static std::string* speech_error_;
};
std::vector<float>* SpeechInNoise::clean_ = nullptr;
std::string* SpeechInNoise::speech_error_ = nullptr;

TEST(DfRunnerModel, BuildsFromTheStoredArchiveWithItsSetUpLogs) {
  log::ScopedCapture capture("debug");
  DfRunner runner = make_runner(engine_settings());
  EXPECT_EQ(runner.lookahead(), 2u);
  EXPECT_EQ(runner.norm_alpha(), 0.99f);
  EXPECT_FALSE(runner.atten_factor());
  EXPECT_EQ(runner.mask_spectra().size(), 7u);
  EXPECT_EQ(runner.filter_spectra().size(), 5u);
  EXPECT_EQ(runner.channel_states().size(), 1u);

  std::vector<std::string> messages;
  for (const auto& entry : capture.sink().entries()) {
    if (entry.target == kLogTarget) messages.push_back(entry.message);
  }
  const std::vector<std::string> expected{
      "Loading model DeepFilterNet3_onnx.tar.gz",
      "Start init encoder.",
      "Encoder input: \n feat_erb  [1, 1, S, 32]\n feat_spec [1, 2, S, 96]",
      "Init encoder",
      "Start init ERB decoder.",
      "ERB decoder input: \n emb [1, S, 512]\n e3  [1, 64, S, 8]\n e2  [1, 64, S, 8]\n e1  [1, 64, S, 16]\n e0  [1, 64, S, 32]",
      "Init ERB decoder",
      "Start init DF decoder.",
      "DF decoder input: \n emb [1, S, 512]\n c0  [1, 64, S, 96]",
      "Init DF decoder",
      "Running with model type deepfilternet3 lookahead 2",
  };
  EXPECT_EQ(messages, expected);
}

// An ERB decoder with the interface of the real one whose mask looks two
// frames ahead: its streamed output would lag, which the runner's queues do
// not expect, so set-up refuses it.
TEST(DfRunnerModel, RefusesANetworkWhoseOutputIsDelayed) {
  using nn::testing::OnnxBuilder;
  OnnxBuilder b(13);
  b.input("emb", {"1", "S", "512"});
  b.input("e3", {"1", "64", "S", "8"});
  b.input("e2", {"1", "64", "S", "8"});
  b.input("e1", {"1", "64", "S", "16"});
  b.input("e0", {"1", "64", "S", "32"});
  const auto ahead = b.node("Pad", {"e0", b.constant_i64("pads", {8}, {0, 0, -2, 0, 0, 0, 2, 0})});
  const auto one_channel = b.node("Slice", {ahead, b.constant_i64("starts", {1}, {0}), b.constant_i64("ends", {1}, {1}),
                                            b.constant_i64("axes", {1}, {1})});
  b.output(b.node("Sigmoid", {one_channel}));

  auto params = DfParams::default_params();
  ASSERT_TRUE(params);
  params->erb_dec = b.bytes();
  auto runner = DfRunner::create(std::move(*params), engine_settings());
  ASSERT_FALSE(runner);
  EXPECT_EQ(runner.error().message(),
            "ERB decoder output reduce_mask_div_ch streams with a delay of 2 frames; the runner expects none");
}

TEST_F(SpeechInNoise, MaskReductionsAgreeWithOneChannel) {
  const auto noisy = testing::mix_at_snr(*clean_, testing::white_noise(clean_->size(), 11), 5.0f);
  const std::span<const float> part = std::span(noisy).first(kHop * 200);
  DfRunner none = make_runner(engine_settings(100.0f, 0));
  DfRunner max = make_runner(engine_settings(100.0f, 1));
  DfRunner mean = make_runner(engine_settings(100.0f, 2));
  const auto a = run(none, part);
  const auto b = run(max, part);
  const auto c = run(mean, part);
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i], b[i]) << i;
    ASSERT_EQ(a[i], c[i]) << i;
  }
}

// SI-SDR of the output (aligned by the runner's latency) against the clean
// speech, for white and pink noise at 0 and 5 dB SNR; and the delay measured
// by cross-correlation.
TEST_F(SpeechInNoise, ImprovesSpeechAndDelaysIt1440Samples) {
  struct Case {
    const char* noise;
    float snr_db;
  };
  const Case cases[] = {{"white", 0.0f}, {"white", 5.0f}, {"pink", 0.0f}, {"pink", 5.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.noise) + " " + std::to_string(c.snr_db));
    const std::size_t n = clean_->size();
    const auto noise = std::string(c.noise) == "white" ? testing::white_noise(n, 21) : testing::pink_noise(n, 22);
    const auto noisy = testing::mix_at_snr(*clean_, noise, c.snr_db);
    DfRunner runner = make_runner(engine_settings());
    const auto enhanced = run(runner, noisy);

    const std::size_t length = enhanced.size() - kLatency;
    const std::span<const float> reference = std::span(*clean_).first(length);
    const double before = testing::si_sdr(reference, std::span(noisy).first(length));
    const double after = testing::si_sdr(reference, std::span(enhanced).subspan(kLatency, length));
    std::printf("[ measure  ] %s noise at %.0f dB SNR: SI-SDR %.2f dB -> %.2f dB (%+.2f dB)\n", c.noise,
                static_cast<double>(c.snr_db), before, after, after - before);
    EXPECT_GT(after - before, 6.0);

    // Two seconds from the start of the speech, lags up to twice the latency.
    const std::size_t lag = testing::best_lag(std::span(*clean_).subspan(kLeadIn, 96000),
                                              std::span(enhanced).subspan(kLeadIn), 2 * kLatency);
    std::printf("[ measure  ] delay by cross-correlation: %zu samples\n", lag);
    EXPECT_EQ(lag, runner.latency_samples());
    EXPECT_EQ(lag, kLatency);
  }
}

// espeak-ng's speech has exact zeros between words. It comes out whole: a
// high SI-SDR and no half second more than 2 dB down; and with every hop
// forced into the mask-only stage (no deep filter) it keeps its level below
// the deep-filtered bins (4.8 kHz) as above them.
TEST_F(SpeechInNoise, CleanSpeechComesOutWhole) {
  DfRunner runner = make_runner(engine_settings());
  const auto enhanced = run(runner, *clean_);
  const std::size_t length = enhanced.size() - kLatency;
  const std::span<const float> reference = std::span(*clean_).first(length);
  const std::span<const float> aligned = std::span(enhanced).subspan(kLatency, length);
  const double si_sdr = testing::si_sdr(reference, aligned);
  const double dip = testing::deepest_dip_db(reference, aligned);
  std::printf("[ measure  ] clean speech: SI-SDR %.2f dB, deepest 500 ms dip %.2f dB\n", si_sdr, dip);
  EXPECT_GT(si_sdr, 20.0);
  EXPECT_GT(dip, -2.0);

  DfRunSettings mask_only = engine_settings();
  mask_only.min_lsnr_db = -1000.0f;
  mask_only.max_lsnr_erb_db = 1000.0f;
  mask_only.max_lsnr_df_db = -1000.0f;
  DfRunner masking = make_runner(mask_only);
  const auto masked = run(masking, *clean_);
  const std::span<const float> masked_aligned = std::span(masked).subspan(kLatency, length);
  const double below = testing::speech_gain_db(reference, masked_aligned, 0.0f, 4800.0f);
  const double above = testing::speech_gain_db(reference, masked_aligned, 4800.0f, 24000.0f);
  std::printf("[ measure  ] mask-only stage: speech gain %.2f dB below 4.8 kHz, %.2f dB above\n", below, above);
  EXPECT_GT(below, -1.0);
  EXPECT_GT(above, -1.0);
}

// Mixtures the network rates at a high local SNR, where the mask-only stage
// runs on many hops, come out cleaner than they went in.
TEST_F(SpeechInNoise, HighSnrMixturesComeOutCleaner) {
  struct Case {
    const char* name;
    std::vector<float> noise;
    float snr_db;
    double least_gain_db;
  };
  const Case cases[] = {
      {"mains hum", testing::mains_hum(clean_->size()), 10.0f, 1.0},
      {"white noise", testing::white_noise(clean_->size(), 23), 20.0f, 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto noisy = testing::mix_at_snr(*clean_, c.noise, c.snr_db);
    DfRunner runner = make_runner(engine_settings());
    const auto enhanced = run(runner, noisy);
    const std::size_t length = enhanced.size() - kLatency;
    const std::span<const float> reference = std::span(*clean_).first(length);
    const double before = testing::si_sdr(reference, std::span(noisy).first(length));
    const double after = testing::si_sdr(reference, std::span(enhanced).subspan(kLatency, length));
    std::printf("[ measure  ] %s at %.0f dB SNR: SI-SDR %.2f dB -> %.2f dB (%+.2f dB)\n", c.name,
                static_cast<double>(c.snr_db), before, after, after - before);
    EXPECT_GT(after - before, c.least_gain_db);
  }
}

// A microphone muted mid-word: speech, half a second of exact zeros, then
// faint noise (-50 dBFS). The last 30 ms of speech come out during the mute,
// and the hops played as it ends are no louder than the faint noise: nothing
// from before the mute is replayed after it.
TEST_F(SpeechInNoise, MutedMicrophoneLeavesNothingBehind) {
  std::size_t cut = 0;  // a hop boundary where the last 30 ms of speech are loud
  for (std::size_t at = kLeadIn + 48000; at + kLatency <= clean_->size() && cut == 0; at += kHop) {
    if (testing::rms(std::span(*clean_).subspan(at - kLatency, kLatency)) > 0.05) cut = at;
  }
  ASSERT_NE(cut, 0u);
  std::vector<float> input(clean_->begin(), clean_->begin() + static_cast<std::ptrdiff_t>(cut));
  input.resize(cut + 24000, 0.0f);
  const std::size_t resume = input.size();
  for (float x : testing::white_noise(24000, 51)) input.push_back(0.00316f * x);

  DfRunner runner = make_runner(engine_settings());
  const auto output = run(runner, input);
  const double tail_in = testing::rms(std::span(input).subspan(cut - kLatency, kLatency));
  const double tail_out = testing::rms(std::span(output).subspan(cut, kLatency));  // played during the mute
  std::printf("[ measure  ] last 30 ms of speech before the mute: out at %.2f dB\n",
              20.0 * std::log10(std::max(tail_out, 1e-12) / tail_in));
  EXPECT_GT(tail_out, tail_in * 0.7);
  const double faint = testing::rms(std::span(input).subspan(resume, 3 * kHop));
  for (std::size_t hop = 0; hop < 3; ++hop) {
    const double played = testing::rms(std::span(output).subspan(resume + hop * kHop, kHop));
    std::printf("[ measure  ] hop %zu after the mute: %.2f x the faint noise\n", hop + 1, played / faint);
    EXPECT_LE(played, faint) << hop;
  }
}

TEST(DfRunnerModel, SilenceInSilenceOut) {
  DfRunner runner = make_runner(engine_settings());
  const std::vector<float> silence(kHop * 100, 0.0f);
  for (float x : run(runner, silence)) ASSERT_EQ(x, 0.0f);
}

// Under a 6 dB limit the noise alone may come out at most 6 dB quieter.
TEST_F(SpeechInNoise, AttenuationLimitBoundsTheReductionOfNoise) {
  const auto noisy = testing::mix_at_snr(*clean_, testing::pink_noise(clean_->size(), 31), 5.0f);
  DfRunner limited = make_runner(engine_settings(6.0f));
  DfRunner unlimited = make_runner(engine_settings());
  const auto out_limited = run(limited, noisy);
  const auto out_unlimited = run(unlimited, noisy);
  // The lead-in after the runner has settled, compared hop by hop with the same input hop.
  double worst_db = 0;
  for (std::size_t at = 4 * kHop; at + kHop <= kLeadIn; at += kHop) {
    const double in = testing::rms(std::span(noisy).subspan(at, kHop));
    const double out = testing::rms(std::span(out_limited).subspan(at + kLatency, kHop));
    worst_db = std::min(worst_db, 20.0 * std::log10(out / in));
  }
  const double in = testing::rms(std::span(noisy).subspan(4 * kHop, kLeadIn - 4 * kHop));
  const double out = testing::rms(std::span(out_limited).subspan(4 * kHop + kLatency, kLeadIn - 4 * kHop));
  const double free = testing::rms(std::span(out_unlimited).subspan(4 * kHop + kLatency, kLeadIn - 4 * kHop));
  std::printf("[ measure  ] noise alone: %.2f dB with a 6 dB limit (worst hop %.2f dB), %.2f dB without\n",
              20.0 * std::log10(out / in), worst_db, 20.0 * std::log10(free / in));
  EXPECT_GE(worst_db, -6.0 - 0.5);  // the overlap-add spreads a hop's gain over its neighbours
  EXPECT_GE(20.0 * std::log10(out / in), -6.0 - 0.1);
  EXPECT_LT(20.0 * std::log10(free / in), -6.0);
}

TEST_F(SpeechInNoise, ProcessAllocatesNothing) {
  const auto noisy = testing::mix_at_snr(*clean_, testing::white_noise(clean_->size(), 41), 0.0f);
  DfRunner runner = make_runner(engine_settings(12.0f));
  std::vector<float> out(kHop);
  const auto before = orvena::testing::realtime_allocation_count();
  {
    RealtimeScope rt;
    for (std::size_t at = 0; at + kHop <= noisy.size(); at += kHop) {
      auto lsnr = runner.process(std::span(noisy).subspan(at, kHop), out);
      ASSERT_TRUE(lsnr);
    }
  }
  EXPECT_EQ(orvena::testing::realtime_allocation_count(), before);
}

}  // namespace
}  // namespace orvena::deepfilter
