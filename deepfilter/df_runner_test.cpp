/*
 * Tests set-up, level handling, stage choice, delay and real-time behaviour of the runner, with
 * scripted networks in place of real ones. A harness parses the stored configuration, often with a
 * line replaced, and passes it to `create` together with a builder that leaves a pointer to the
 * networks it made. Through that pointer a test sets the local SNR and gains the networks will
 * report, then reads back how many encoder, ERB and deep filter steps ran. Audio goes through in
 * mono hops of 480 samples, and outputs are compared with the input shifted by the expected delay.
 * The networks pointer must not be used before the runner is known to have been built.
 */
#include "deepfilter/df_runner.h"

#include <cmath>
#include <numbers>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/realtime.h"
#include "common/testing/alloc_counter.h"
#include "deepfilter/testing/archive_builder.h"
#include "deepfilter/testing/scripted_networks.h"

namespace orvena::deepfilter {
namespace {

using testing::ScriptedNetworks;

// Returns a fresh string on each call, so a test may edit its copy without touching another's.
std::string stored_config() {
  const auto bytes = testing::read_model_member("config.ini");
  return {bytes.begin(), bytes.end()};
}

// Replaces the first match only. A missing `from` fails the test but returns the text unchanged,
// so a case whose line has vanished from the stored configuration is reported by name instead of
// passing unnoticed. Callers mostly include the closing newline in `from`: "norm_tau = 1\n" cannot
// match the start of "norm_tau = 10".
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Fills in the configuration alone; the other members keep their defaults. Text that does not
// parse fails the test here, and the returned configuration is then a default one.
DfParams params_with_config(std::string_view config) {
  DfParams params;
  auto doc = IniDocument::parse(config);
  EXPECT_TRUE(doc);
  if (doc) params.model_config = std::move(*doc);
  return params;
}

// The runner over scripted networks; `networks` points at them while the runner lives.
struct Harness {
  // Must stay declared before `runner`: members are initialised in declaration order, and the
  // builder writes this pointer while `create` runs. Declared after it, the nullptr initialiser
  // would run last and wipe the pointer. It does not own the networks, and it stays null if
  // `create` fails before calling the builder.
  ScriptedNetworks* networks = nullptr;
  // The constructor's own initialiser takes precedence, so this value is not seen by the tests.
  Expected<DfRunner> runner = Error("not built");

  // The default configuration is a temporary string. It lives until the full expression that
  // constructs the harness ends, so the view is valid for the whole of `create`.
  explicit Harness(const DfRunSettings& settings = {}, std::string_view config = stored_config())
      : runner(DfRunner::create(params_with_config(config), settings, builder())) {}

  DfNetworkBuilder builder() { return testing::scripted_network_builder(networks); }
};

// Uniform noise from a fixed seed, so a failure can be repeated. Its mean square is about
// amplitude² / 3, which for 0.3 is 0.03, far above the 1e-7 that counts as silence.
std::vector<float> noise(std::size_t n, float amplitude, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
  std::vector<float> out(n);
  for (float& x : out) x = uniform(rng);
  return out;
}

// Runs `input` hop by hop; returns the output.
std::vector<float> run(DfRunner& runner, const std::vector<float>& input) {
  std::vector<float> output(input.size());
  // Whole hops only: samples left over at the end are not processed and stay zero in the output,
  // so callers pass multiples of 480.
  for (std::size_t at = 0; at + 480 <= input.size(); at += 480) {
    auto lsnr = runner.process(std::span(input).subspan(at, 480), std::span(output).subspan(at, 480));
    EXPECT_TRUE(lsnr) << lsnr.error().message();
  }
  return output;
}

TEST(DfRunner, StartsInItsStartState) {
  // Opened before the harness because the model type line is logged while `create` runs.
  log::ScopedCapture capture;
  Harness h;
  ASSERT_TRUE(h.runner) << h.runner.error().chain();
  const DfRunner& runner = *h.runner;
  EXPECT_EQ(runner.lookahead(), 2u);
  EXPECT_EQ(runner.norm_alpha(), 0.99f);
  EXPECT_FALSE(runner.atten_factor());
  // (960 − 480) samples of overlap plus 2 hops of lookahead at 480 each.
  EXPECT_EQ(runner.latency_samples(), 1440u);
  ASSERT_EQ(runner.mask_spectra().size(), 7u);
  ASSERT_EQ(runner.filter_spectra().size(), 5u);
  // A 960-point real transform has 960 / 2 + 1 = 481 bins.
  EXPECT_EQ(runner.mask_spectra().entry_size(), 481u);
  for (std::size_t i = 0; i < 7; ++i) {
    for (const Complex& z : runner.mask_spectra().at(i)) ASSERT_EQ(z, Complex{});
  }
  EXPECT_EQ(runner.channel_states().size(), 1u);
  const auto entries = capture.sink().entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::Level::Info);
  EXPECT_EQ(entries[0].target, kLogTarget);
  EXPECT_EQ(entries[0].message, "Running with model type deepfilternet3 lookahead 2");
}

// The factor is the smallest gain the limit leaves, 10^(−|dB| / 20): 6 dB gives 10^−0.3 = 0.5012,
// and −12.4 dB gives 10^−0.62 = 0.2399, its sign being dropped. The limit 0.005 dB would give
// 0.9994 by that formula, but exactly 1 is expected, as such a small limit counts as no reduction
// at all. No factor means no limit.
TEST(DfRunner, AttenuationLimitAtSetUp) {
  struct Case {
    float limit_db;
    std::optional<float> factor;
    log::Level level;
    const char* message;  // nullptr: nothing logged before the model type line
  };
  const Case cases[] = {
      {6.0f, 0.5011872f, log::Level::Info, "Running with an attenuation limit of 6 dB"},
      {-12.4f, 0.23988329f, log::Level::Info, "Running with an attenuation limit of 12 dB"},
      {0.005f, 1.0f, log::Level::Warn, "Attenuation limit too strong. No noise reduction will be performed"},
      {100.0f, std::nullopt, log::Level::Info, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit_db);
    log::ScopedCapture capture;
    DfRunSettings settings;
    settings.attenuation_limit_db = c.limit_db;
    Harness h(settings);
    ASSERT_TRUE(h.runner);
    ASSERT_EQ(h.runner->atten_factor().has_value(), c.factor.has_value());
    if (c.factor) {
      EXPECT_NEAR(*h.runner->atten_factor(), *c.factor, 1e-7f);
    }
    const auto entries = capture.sink().entries();
    // The limit's line, if there is one, comes before the model type line, hence index 0 below.
    ASSERT_EQ(entries.size(), c.message ? 2u : 1u);
    if (c.message) {
      EXPECT_EQ(entries[0].level, c.level);
      EXPECT_EQ(entries[0].message, c.message);
    }
  }
}

TEST(DfRunner, SetAttenLim) {
  struct Case {
    float limit_db;
    std::optional<float> factor;
    std::optional<log::Level> level;
    const char* message;
  };
  const char* kTooStrong = "Attenuation limit too strong. No noise reduction will be performed";
  const Case cases[] = {
      {12.0f, 0.25118864f, log::Level::Debug, "Setting attenuation limit to 12.0 dB"},
      {-12.0f, 0.25118864f, log::Level::Debug, "Setting attenuation limit to 12.0 dB"},
      {40.0f, 0.01f, log::Level::Debug, "Setting attenuation limit to 40.0 dB"},
      {0.005f, 1.0f, log::Level::Warn, kTooStrong},
      {0.0f, 1.0f, log::Level::Warn, kTooStrong},
      {100.0f, std::nullopt, std::nullopt, nullptr},
      {150.0f, std::nullopt, std::nullopt, nullptr},
      {-100.0f, std::nullopt, std::nullopt, nullptr},
  };
  Harness h;
  ASSERT_TRUE(h.runner);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit_db);
    // Starts each case from a known factor, so that the cases without a limit prove that an
    // existing factor is cleared. It comes before the capture so that its own log line is not
    // counted.
    h.runner->set_atten_lim(6.0f);
    log::ScopedCapture capture;
    h.runner->set_atten_lim(c.limit_db);
    ASSERT_EQ(h.runner->atten_factor().has_value(), c.factor.has_value());
    if (c.factor) {
      EXPECT_NEAR(*h.runner->atten_factor(), *c.factor, 1e-8f);
    }
    const auto entries = capture.sink().entries();
    // Removing the limit logs nothing, while setting one logs a single line with one decimal,
    // unlike the whole number logged at set-up.
    ASSERT_EQ(entries.size(), c.level ? 1u : 0u);
    if (c.level) {
      EXPECT_EQ(entries[0].level, *c.level);
      EXPECT_EQ(entries[0].message, c.message);
    }
  }
}

// Each case builds a runner from an edited copy of the stored configuration and expects either a
// given value or an exact error message. Inserting a key is done by replacing a neighbouring line
// with itself plus the new line, which also decides the section the key lands in: the line after
// "conv_ch = 64" goes to [deepfilternet].
TEST(DfRunner, ConfigurationVariants) {
  const std::string stored = stored_config();
  struct Case {
    const char* name;
    std::string config;
    const char* error;  // nullptr: builds
    // Called only when `error` is null, so the failing cases leave it empty.
    std::function<void(const DfRunner&)> check;
  };
  // The smoothing values agree with exp(−hop / (sr · norm_tau)) after rounding: a norm_tau of 1
  // gives exp(−0.01) = 0.99005, expected as 0.99, and 20 gives exp(−0.0005), expected as 0.9995.
  // At 0.001 the result is exp(−10) = 0.00005, which rounds to 0.0 and is refused. For `df_order`,
  // [df] is read first and [deepfilternet] is used when the key is absent, but a malformed value
  // in [df] is an error even with a good fallback. Size cases sit just past a bound: 481 · 2 = 962
  // exceeds 960, and 250 bands of 2 bins need 500 of the 481 bins.
  const Case cases[] = {
      {"norm_alpha used unchanged", replaced(stored, "norm_tau = 1\n", "norm_tau = 1\nnorm_alpha = 0.95\n"), nullptr,
       [](const DfRunner& r) { EXPECT_EQ(r.norm_alpha(), 0.95f); }},
      {"norm_tau 20", replaced(stored, "norm_tau = 1\n", "norm_tau = 20\n"), nullptr,
       [](const DfRunner& r) { EXPECT_EQ(r.norm_alpha(), 0.9995f); }},
      {"norm_tau 0", replaced(stored, "norm_tau = 1\n", "norm_tau = 0\n"),
       "norm_tau must be a positive finite number of seconds, got 0.0", nullptr},
      {"norm_tau not a number", replaced(stored, "norm_tau = 1\n", "norm_tau = one\n"),
       "Invalid number \"one\" for norm_tau", nullptr},
      {"df_order only in [deepfilternet]",
       replaced(replaced(stored, "df_order = 5\n", ""), "conv_ch = 64\n", "conv_ch = 64\ndf_order = 5\n"), nullptr,
       [](const DfRunner& r) { EXPECT_EQ(r.mask_spectra().size(), 7u); }},
      {"df_order malformed in [df] with a good fallback",
       replaced(replaced(stored, "df_order = 5\n", "df_order = 5x\n"), "conv_ch = 64\n", "conv_ch = 64\ndf_order = 5\n"),
       "Invalid integer \"5x\" for df_order: invalid digit", nullptr},
      {"df_order missing everywhere", replaced(stored, "df_order = 5\n", ""),
       "Missing key df_order in section [deepfilternet] of model config", nullptr},
      {"leading plus", replaced(stored, "df_order = 5\n", "df_order = +5\n"), nullptr,
       [](const DfRunner& r) { EXPECT_EQ(r.filter_spectra().size(), 5u); }},
      {"leading minus", replaced(stored, "df_order = 5\n", "df_order = -5\n"),
       "Invalid integer \"-5\" for df_order: invalid digit", nullptr},
      {"decimal point", replaced(stored, "df_order = 5\n", "df_order = 5.0\n"),
       "Invalid integer \"5.0\" for df_order: invalid digit", nullptr},
      {"empty value", replaced(stored, "df_order = 5\n", "df_order = \n"),
       "Invalid integer \"\" for df_order: no digits", nullptr},
      {"deepfilternet2", replaced(stored, "model = deepfilternet3", "model = deepfilternet2"),
       "DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models.", nullptr},
      {"other letter case", replaced(stored, "model = deepfilternet3", "model = DeepFilterNet3"),
       "Unsupported model type DeepFilterNet3", nullptr},
      {"no [train]", replaced(stored, "[train]", "[training]"), "Missing section [train] in model config", nullptr},
      {"empty configuration", "", "Missing section [deepfilternet] in model config", nullptr},
      {"hop longer than half the transform", replaced(stored, "hop_size = 480", "hop_size = 481"),
       "assertion failed: hop_size * 2 <= fft_size", nullptr},
      {"filter order within the lookahead", replaced(stored, "df_order = 5\n", "df_order = 2\n"),
       "df_order 2 must exceed the lookahead 2", nullptr},
      // Bands, bins and rates that do not fit together are refused before
      // any network is built (the engine then falls back to RNNoise).
      {"bands past the bins", replaced(stored, "nb_erb = 32\n", "nb_erb = 250\n"),
       "the 250 ERB bands of at least 2 bins do not fit the 481 frequency bins of fft_size 960 at sr 48000", nullptr},
      {"a short transform with many bands",
       replaced(replaced(replaced(replaced(stored, "fft_size = 960\n", "fft_size = 30\n"), "hop_size = 480\n",
                                  "hop_size = 1\n"),
                         "nb_erb = 32\n", "nb_erb = 83\n"),
                "nb_df = 96\n", "nb_df = 3\n"),
       "nb_erb must be from 1 to the 16 frequency bins of fft_size 30, got 83", nullptr},
      {"sample rate 0", replaced(stored, "sr = 48000\n", "sr = 0\n"), "sr must be at least 1 Hz", nullptr},
      {"bands of no bins", replaced(stored, "min_nb_erb_freqs = 2\n", "min_nb_erb_freqs = 0\n"),
       "min_nb_erb_freqs must be from 1 to the 481 frequency bins of fft_size 960, got 0", nullptr},
      {"huge transform", replaced(stored, "fft_size = 960\n", "fft_size = 4000000000\n"),
       "fft_size must be from 2 to 65536, got 4000000000", nullptr},
      {"long filter", replaced(stored, "df_order = 5\n", "df_order = 100000\n"),
       "df_order, conv_lookahead and df_lookahead must be at most 64 frames", nullptr},
      {"norm_alpha above 1", replaced(stored, "norm_tau = 1\n", "norm_tau = 1\nnorm_alpha = 1.5\n"),
       "norm_alpha must lie between 0 and 1 (both excluded), got 1.5", nullptr},
      {"norm_alpha 1", replaced(stored, "norm_tau = 1\n", "norm_tau = 1\nnorm_alpha = 1\n"),
       "norm_alpha must lie between 0 and 1 (both excluded), got 1.0", nullptr},
      {"norm_alpha 0", replaced(stored, "norm_tau = 1\n", "norm_tau = 1\nnorm_alpha = 0\n"),
       "norm_alpha must lie between 0 and 1 (both excluded), got 0.0", nullptr},
      {"norm_alpha negative", replaced(stored, "norm_tau = 1\n", "norm_tau = 1\nnorm_alpha = -0.5\n"),
       "norm_alpha must lie between 0 and 1 (both excluded), got -0.5", nullptr},
      {"norm_alpha not a number", replaced(stored, "norm_tau = 1\n", "norm_tau = 1\nnorm_alpha = NaN\n"),
       "norm_alpha must lie between 0 and 1 (both excluded), got NaN", nullptr},
      {"norm_tau too short to smooth", replaced(stored, "norm_tau = 1\n", "norm_tau = 0.001\n"),
       "the smoothing factor of norm_tau must lie between 0 and 1 (both excluded), got 0.0", nullptr},
      {"filter order 1 without lookahead",
       replaced(replaced(replaced(stored, "df_order = 5\n", "df_order = 1\n"), "df_lookahead = 2\n",
                         "df_lookahead = 0\n"),
                "conv_lookahead = 2\n", "conv_lookahead = 0\n"),
       nullptr, [](const DfRunner& r) { EXPECT_EQ(r.filter_spectra().size(), 1u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h({}, c.config);
    if (c.error) {
      ASSERT_FALSE(h.runner);
      // Compares the outermost message exactly, so rewording an error in the set-up code means
      // changing the case here too.
      EXPECT_EQ(h.runner.error().message(), c.error);
    } else {
      ASSERT_TRUE(h.runner) << h.runner.error().chain();
      c.check(*h.runner);
    }
  }
}

// A silent hop (mean square below 1e-7) changes nothing once the runner holds
// no sound; right after sound (a microphone muted mid-word) the next three
// hops are processed so the last 30 ms of sound play out, then the signal
// state starts afresh and nothing from before the silence comes out after it.
TEST(DfRunnerProcess, SilenceAfterSoundPlaysItOutThenChangesNothing) {
  Harness h;  // scripted lsnr 40: no stage, the output is the input 1440 samples later
  ASSERT_TRUE(h.runner);
  DfRunner& runner = *h.runner;
  const std::vector<float> quiet(480, 3e-4f);  // mean square 9e-8 < 1e-7
  // Filled with a value the runner would not produce, so the zeros checked below must have been
  // written by the call.
  std::vector<float> out(480, 7.0f);

  auto lsnr = runner.process(quiet, out);  // nothing held yet
  ASSERT_TRUE(lsnr);
  EXPECT_EQ(*lsnr, -15.0f);
  for (float x : out) ASSERT_EQ(x, 0.0f);
  EXPECT_EQ(h.networks->encoder_steps, 0);

  // With a delay of three hops, the fourth call of `run` brings out hop 0 of the sound; hops 1 to
  // 3 are still inside the runner and come out during the quiet calls that follow.
  const auto sound = noise(480 * 4, 0.3f, 1);
  run(runner, sound);
  for (std::size_t hop = 1; hop < 4; ++hop) {  // the last three hops of sound come out
    SCOPED_TRACE(hop);
    lsnr = runner.process(quiet, out);
    ASSERT_TRUE(lsnr);
    // The scripted value instead of −15 shows that the hop went through the networks although it
    // was quiet.
    EXPECT_EQ(*lsnr, 40.0f);
    for (std::size_t i = 0; i < 480; ++i) ASSERT_NEAR(out[i], sound[hop * 480 + i], 2e-6f) << i;
  }
  // Four hops of sound and three quiet ones; the quiet hop before the sound ran no step.
  EXPECT_EQ(h.networks->encoder_steps, 7);
  const DFState& state = runner.channel_states()[0];
  // The quiet hops are not digital zeros, so zeros here can only come from a reset, not from the
  // quiet input having passed through the memories.
  for (float x : state.analysis_memory) ASSERT_EQ(x, 0.0f);
  for (float x : state.synthesis_memory) ASSERT_EQ(x, 0.0f);
  for (std::size_t i = 0; i < runner.filter_spectra().size(); ++i) {
    for (const Complex& z : runner.filter_spectra().at(i)) ASSERT_EQ(z, Complex{});
  }
  // A copy, whereas `state` refers to the live channel state. The two are compared after more
  // silence to show that the normalisation does not move.
  const auto means = state.mean_norm_state;

  for (int hop = 0; hop < 5; ++hop) {
    std::fill(out.begin(), out.end(), 7.0f);
    lsnr = runner.process(quiet, out);
    ASSERT_TRUE(lsnr);
    EXPECT_EQ(*lsnr, -15.0f);
    for (float x : out) ASSERT_EQ(x, 0.0f);
  }
  EXPECT_EQ(h.networks->encoder_steps, 7);
  EXPECT_EQ(state.mean_norm_state, means);

  // Sound again: the hops played meanwhile are those of the silence.
  const std::vector<float> just_loud_enough(480 * 4, 3.2e-4f);  // mean square 1.024e-7
  const auto resumed = run(runner, just_loud_enough);
  EXPECT_EQ(h.networks->encoder_steps, 11);
  // The tolerance is far below the 3e-4 of the quiet hops, so even a remainder of those still held
  // in a queue or overlap memory would fail here.
  for (std::size_t i = 0; i < 1440; ++i) ASSERT_NEAR(resumed[i], 0.0f, 1e-9f) << i;
  for (std::size_t i = 1440; i < resumed.size(); ++i) ASSERT_NEAR(resumed[i], 3.2e-4f, 1e-9f) << i;
}

TEST(DfRunnerProcess, WarnsOncePerClippedHopAndGoesOn) {
  Harness h;
  ASSERT_TRUE(h.runner);
  auto hop = noise(480, 0.5f, 2);
  std::vector<float> out(480);
  {
    log::ScopedCapture capture("debug");
    // Exactly at the threshold, which must not warn: only a peak above it does.
    hop[10] = 0.9999f;
    ASSERT_TRUE(h.runner->process(hop, out));
    EXPECT_TRUE(capture.sink().entries().empty());
  }
  log::ScopedCapture capture("debug");
  // Two samples clip, the larger one negative. One warning is expected, and it names the larger
  // magnitude, 1.5.
  hop[10] = -1.5f;
  hop[20] = 1.2f;
  ASSERT_TRUE(h.runner->process(hop, out));
  const auto entries = capture.sink().entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::Level::Warn);
  EXPECT_EQ(entries[0].message, "Possible clipping detected (1.500).");
  EXPECT_EQ(h.networks->encoder_steps, 2);
}

// A limit of 0 dB makes the factor 1, and the runner then copies the hop to the output in the same
// call. There is no 1440-sample delay and no network step, and the result is compared without a
// tolerance.
TEST(DfRunnerProcess, NoReductionPassesTheHopThroughAtOnce) {
  DfRunSettings settings;
  settings.attenuation_limit_db = 0.0f;
  Harness h(settings);
  ASSERT_TRUE(h.runner);
  const auto input = noise(480 * 4, 0.3f, 3);
  std::vector<float> out(input.size());
  for (std::size_t at = 0; at < input.size(); at += 480) {
    auto lsnr = h.runner->process(std::span(input).subspan(at, 480), std::span(out).subspan(at, 480));
    ASSERT_TRUE(lsnr);
    EXPECT_EQ(*lsnr, 35.0f);
  }
  EXPECT_EQ(out, input);
  EXPECT_EQ(h.networks->encoder_steps, 0);
}

// Tones at bin centres, below the deep-filtered bins (under 4.8 kHz) and
// far above them, so each stays in its own part of the spectrum.
struct TwoBands {
  // Bins are 48000 / 960 = 50 Hz apart, so the low tones lie at 350, 1550 and 2500 Hz and the high
  // ones at 7500, 14500 and 22750 Hz. Six tones of amplitude 0.1 peak at 0.6 at most, below the
  // clipping warning.
  std::vector<float> low, high, sum;
};
TwoBands two_bands(std::size_t n) {
  TwoBands t{std::vector<float>(n), std::vector<float>(n), std::vector<float>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    const double time = static_cast<double>(i) / 48000.0;
    // The time is kept in double so that the phase stays exact over the whole signal. The added
    // `bin` is a phase offset in radians that differs from tone to tone.
    const auto tone = [time](int bin) {
      return static_cast<float>(0.1 * std::sin(2 * std::numbers::pi * 50.0 * bin * time + bin));
    };
    for (int bin : {7, 31, 50}) t.low[i] += tone(bin);
    for (int bin : {150, 290, 455}) t.high[i] += tone(bin);
    t.sum[i] = t.low[i] + t.high[i];
  }
  return t;
}

// Scripted stages with flat gains make the output the input 1440 samples
// later, with one known gain below the deep-filtered bins and one above:
// without mask and deep filter the windowed analysis and overlap-add give the
// input back (under a limit the mix blends each frame with itself); the ERB
// gains act on the frame two hops back, above the deep-filtered bins always
// and below them only with a zero mask; below, the deep filter (its middle
// tap) or, in the mask-only stage, the noisy bins themselves take their place.
TEST(DfRunnerProcess, OutputIsTheInputDelayedBy1440TimesTheStageGain) {
  // The factor of a 6 dB limit. The runner mixes the noisy frame back in, so a stage gain g
  // becomes g · (1 − 0.5012) + 0.5012: an ERB gain of 0.5 comes out as 0.7506, and a zero mask as
  // 0.5012.
  const float limit_6db = 0.5011872f;
  struct Case {
    const char* name;
    float lsnr;
    float limit_db;
    float erb_gain;
    float low_gain;
    float high_gain;
    int erb_steps;
    int df_steps;
  };
  // The SNR values fall into the four ranges of the default thresholds: above 30 no stage, above
  // 20 the mask alone, from −10 to 20 both stages, below −10 the zero mask. Step counts are 30,
  // one per hop, or 0; a zero mask needs no ERB step, as it does not come from the network.
  const Case cases[] = {
      {"no stage", 31.0f, 100.0f, 1.0f, 1.0f, 1.0f, 0, 0},
      {"no stage under a limit", 31.0f, 6.0f, 1.0f, 1.0f, 1.0f, 0, 0},
      {"mask only", 25.0f, 100.0f, 0.5f, 1.0f, 0.5f, 30, 0},
      {"mask only under a limit", 25.0f, 6.0f, 0.5f, 1.0f, 0.5f * (1.0f - limit_6db) + limit_6db, 30, 0},
      {"ERB gains and the deep filter's middle tap", 15.0f, 100.0f, 0.5f, 1.0f, 0.5f, 30, 30},
      {"zero mask", -20.0f, 100.0f, 1.0f, 0.0f, 0.0f, 0, 0},
      {"zero mask under a limit", -20.0f, 6.0f, 1.0f, limit_6db, limit_6db, 0, 0},
  };
  const TwoBands input = two_bands(480 * 30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DfRunSettings settings;
    settings.attenuation_limit_db = c.limit_db;
    Harness h(settings);
    ASSERT_TRUE(h.runner);
    h.networks->lsnr = c.lsnr;
    h.networks->set_gain(c.erb_gain);
    const auto output = run(*h.runner, input.sum);
    // From the second hop on: the first frame holds the abrupt start of the
    // tones, which spreads each over the whole spectrum.
    for (std::size_t i = 1440 + 480; i < output.size(); ++i) {
      // Low and high tones are checked as one sum, since the output cannot be split by band here;
      // a wrong gain on either side shows up as an error far above the tolerance.
      ASSERT_NEAR(output[i], c.low_gain * input.low[i - 1440] + c.high_gain * input.high[i - 1440], 2e-5f) << i;
    }
    // Needed beside the sample check: a stage with unit gain would give the same samples as no
    // stage, and only the counts tell them apart.
    EXPECT_EQ(h.networks->erb_steps, c.erb_steps);
    EXPECT_EQ(h.networks->df_steps, c.df_steps);
  }
}

// Filters of one and two taps without lookahead: the scripted deep filter's
// last tap is the current frame, so the full stage gives the input back one
// hop (the overlap) later.
TEST(DfRunnerProcess, ShortFiltersWithoutLookaheadPassTheInputThrough) {
  // Both lookaheads go to zero, as the filter order must exceed the lookahead and an order of 1 or
  // 2 would be refused with the stored value of 2.
  std::string config = replaced(replaced(stored_config(), "df_lookahead = 2\n", "df_lookahead = 0\n"),
                                "conv_lookahead = 2\n", "conv_lookahead = 0\n");
  for (const char* order : {"1", "2"}) {
    SCOPED_TRACE(order);
    Harness h({}, replaced(config, "df_order = 5\n", "df_order = " + std::string(order) + "\n"));
    ASSERT_TRUE(h.runner) << h.runner.error().chain();
    EXPECT_EQ(h.runner->latency_samples(), 480u);
    // Between −10 and 20 dB, so both stages run on all 12 hops.
    h.networks->lsnr = 5.0f;
    const auto input = noise(480 * 12, 0.3f, 8);
    const auto output = run(*h.runner, input);
    for (std::size_t i = 480; i < input.size(); ++i) ASSERT_NEAR(output[i], input[i - 480], 2e-6f) << i;
    EXPECT_EQ(h.networks->df_steps, 12);
  }
}

TEST(DfRunnerProcessRaw, StageDecisionsFollowTheThresholds) {
  struct Case {
    float lsnr;
    bool gains;
    bool zero_gains;
    bool coefs;
  };
  // The thresholds themselves belong to the stronger processing: −10 still runs both stages, 20
  // still runs the deep filter and 30 still gets a mask. NaN compares false with each threshold,
  // so it is neither below the minimum nor above a maximum and ends up with both stages.
  const Case cases[] = {
      {-12.0f, true, true, false}, {-10.0f, true, false, true},  {15.0f, true, false, true},
      {20.0f, true, false, true},  {25.0f, true, false, false},  {30.0f, true, false, false},
      {31.0f, false, false, false}, {NAN, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lsnr);
    // A new runner per case keeps the step counts at 0 or 1 and carries no network history over.
    Harness h;
    ASSERT_TRUE(h.runner);
    h.networks->lsnr = c.lsnr;
    h.networks->set_gain(0.25f);
    auto out = h.runner->process_raw();
    ASSERT_TRUE(out);
    ASSERT_EQ(out->gains.has_value(), c.gains);
    ASSERT_EQ(out->coefs.has_value(), c.coefs);
    if (c.gains) {
      // One row of 32 bands; the coefficients below are 96 bins by 5 taps by 2 parts, real and
      // imaginary.
      ASSERT_EQ(out->gains->size(), 32u);
      EXPECT_EQ((*out->gains)[0], c.zero_gains ? 0.0f : 0.25f);
    }
    if (c.coefs) {
      EXPECT_EQ(out->coefs->size(), 96u * 5u * 2u);
    }
    // The zero mask is returned as gains without running the ERB network, so gains alone do not
    // imply a step.
    EXPECT_EQ(h.networks->erb_steps, c.gains && !c.zero_gains ? 1 : 0);
    EXPECT_EQ(h.networks->df_steps, c.coefs ? 1 : 0);
  }
}

TEST(DfRunnerProcessRaw, TracesTheStageDecision) {
  Harness h;
  ASSERT_TRUE(h.runner);
  h.networks->lsnr = 25.0f;
  {
    log::ScopedCapture capture("info");
    ASSERT_TRUE(h.runner->process_raw());
    EXPECT_TRUE(capture.sink().entries().empty());
  }
  log::ScopedCapture capture("trace");
  h.networks->lsnr = -3.04f;
  ASSERT_TRUE(h.runner->process_raw());
  const auto entries = capture.sink().entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::Level::Trace);
  // The SNR is padded to five characters with one decimal, so −3.04 prints as " -3.0" and leaves
  // two spaces after "lsnr".
  EXPECT_EQ(entries[0].message, "Enhancing frame with lsnr  -3.0 dB. Applying stage 1: true and stage 2: true.");
}

TEST(DfRunnerProcessRaw, WritesNormalisedFeaturesIntoTheEncoderInputs) {
  Harness h;
  ASSERT_TRUE(h.runner);
  const auto hop = noise(480, 0.3f, 8);
  std::vector<float> out(480);
  ASSERT_TRUE(h.runner->process(hop, out));

  // The same hop through a fresh state by hand.
  auto state = DFState::create(48000, 960, 480, 32, 2);
  ASSERT_TRUE(state);
  state->init_mean_norm_state();
  state->init_unit_norm_state(96);
  std::vector<Complex> spectrum(481);
  state->analysis_rt(hop, spectrum);
  std::vector<float> erb(32);
  state->feat_erb(spectrum, 0.99f, erb);
  // Read after the hop has been processed: these are the buffers the runner filled for the
  // encoder, not a copy made for the test.
  const std::span<float> feat_erb = h.networks->feat_erb_rt();
  for (std::size_t b = 0; b < 32; ++b) EXPECT_FLOAT_EQ(feat_erb[b], erb[b]) << b;
  const std::span<float> feat_spec = h.networks->feat_spec_rt();
  for (std::size_t f = 0; f < 96; ++f) {
    // Repeats the first step of the unit normalisation: the running mean becomes 0.99 of its start
    // value plus 0.01 of the bin's magnitude, and the bin is divided by the square root of that.
    // It relies on `unit_norm_state` still holding its start values, which it does because only
    // the ERB features were computed on this state.
    const float s = 0.99f * state->unit_norm_state[f] + 0.01f * std::abs(spectrum[f]);
    EXPECT_NEAR(feat_spec[f], spectrum[f].real() / std::sqrt(s), 1e-4f) << f;
    // The encoder input holds the 96 real parts first and then the 96 imaginary parts, not
    // interleaved pairs as in the complex spectrum.
    EXPECT_NEAR(feat_spec[96 + f], spectrum[f].imag() / std::sqrt(s), 1e-4f) << f;
  }
}

TEST(DfRunnerProcess, NetworkErrorIsTheCallsErrorAndLeavesTheOutput) {
  Harness h;
  ASSERT_TRUE(h.runner);
  h.networks->fail_encoder = true;
  const auto hop = noise(480, 0.3f, 9);
  // The marker value shows that a failed call leaves the caller's buffer as it was, without
  // writing zeros or a partial hop.
  std::vector<float> out(480, 7.0f);
  auto lsnr = h.runner->process(hop, out);
  ASSERT_FALSE(lsnr);
  EXPECT_EQ(lsnr.error().message(), "encoder step failed");
  for (float x : out) ASSERT_EQ(x, 7.0f);
}

TEST(DfRunnerProcess, AllocatesNothing) {
  DfRunSettings settings;
  // The limit and the postfilter are switched on so that their code runs inside the measured part
  // too.
  settings.attenuation_limit_db = 12.0f;
  settings.postfilter_enabled = 1;
  Harness h(settings);
  ASSERT_TRUE(h.runner);
  h.networks->lsnr = 15.0f;
  // An amplitude of 0.3 stays clear of the clipping warning, whose log line is allowed to
  // allocate.
  auto input = noise(480 * 50, 0.3f, 10);
  // Six silent hops, 20 to 25: three play out the held sound and the other three take the short
  // path for silence before sound resumes at hop 26.
  std::fill(input.begin() + 480 * 20, input.begin() + 480 * 26, 0.0f);  // sound played out, then a clean start
  std::vector<float> output(input.size());
  // Read after all buffers and the runner exist, so that set-up does not enter the count.
  const auto before = orvena::testing::realtime_allocation_count();
  {
    RealtimeScope rt;
    for (std::size_t at = 0; at < input.size(); at += 480) {
      // Even hops run both stages and odd hops get the zero mask, so both paths and the change
      // between them are covered.
      h.networks->lsnr = at % 960 == 0 ? 15.0f : -20.0f;
      auto lsnr = h.runner->process(std::span(input).subspan(at, 480), std::span(output).subspan(at, 480));
      ASSERT_TRUE(lsnr);
    }
  }
  EXPECT_EQ(orvena::testing::realtime_allocation_count(), before);
}

}  // namespace
}  // namespace orvena::deepfilter
