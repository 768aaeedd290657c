/*
 * Checks the chain against signals worked out in the tests themselves. The denoiser is a
 * DelayDenoiser, which delays its input and scales it by a set gain, so the expected output is the
 * high-passed input, shifted and scaled. The tests move from single frames through denoise_stage
 * and process_frame to whole buffers and then to process_offline, where counting factories and a
 * scripted take denoiser show how many denoisers were made and which of them produced the result.
 * A chain keeps state between frames, so tests build fresh ones for their signals.
 */
#include "engine/chain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <vector>

#include "common/log.h"
#include "common/realtime.h"
#include "common/testing/alloc_counter.h"
#include "engine/denoise/testing/delay_denoiser.h"

namespace orvena::engine {
namespace {

using testing::DelayDenoiser;

constexpr std::size_t kFrame = Chain::kFrameSize;
constexpr AttenuationLimit kLow{.limited = true, .limit_db = 6.0f};
constexpr AttenuationLimit kMedium{.limited = true, .limit_db = 12.0f};
constexpr AttenuationLimit kUnlimited{.limited = false, .limit_db = 0.0f};

// The fixed seed gives the same samples in every run, so two calls with equal arguments return
// equal signals.
std::vector<float> noise(std::size_t n, float amplitude, unsigned seed = 11) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
  std::vector<float> s(n);
  for (float& x : s) x = uniform(random);
  return s;
}

std::vector<float> sine(std::size_t n, float amplitude, double hz) {
  std::vector<float> s(n);
  // The phase is computed in double and narrowed at the end: in float, the phase of a 1 kHz tone
  // after 8 s, about 50265 radians, would be off by up to 0.002.
  for (std::size_t i = 0; i < n; ++i) s[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * i / 48000.0));
  return s;
}

// A chain over a DelayDenoiser that the test can still look at.
struct StubChain {
  StubChain(std::size_t latency, float wet_gain, bool native) {
    auto owned = std::make_unique<DelayDenoiser>(latency, wet_gain, native);
    // Taken before the move. The pointer stays valid as long as chain lives, since moving a
    // unique_ptr leaves the object where it is.
    denoiser = owned.get();
    chain = std::make_unique<Chain>(std::move(owned));
  }
  DelayDenoiser* denoiser;
  std::unique_ptr<Chain> chain;
};

// The high-pass alone, with the chain's own coefficients, as the reference.
std::vector<float> highpassed(const Chain& chain, std::vector<float> signal) {
  // A copy, so the chain's own filter is not advanced; its state is cleared in case the chain has
  // already run.
  Biquad reference = chain.highpass();
  reference.clear_state();
  for (float& x : signal) x = reference.filter(x);  // sample by sample, as written
  return signal;
}

TEST(Chain, StoresThe80HzDesign) {
  StubChain stub(0, 1.0f, true);
  const Biquad& hp = stub.chain->highpass();
  EXPECT_NEAR(hp.b0, 0.9926226f, 1e-7f);
  // b1 is -2 × b0, up to rounding, so b0 + b1 + b2 is zero and a constant offset is filtered out.
  EXPECT_NEAR(hp.b1, -1.9852451f, 1e-7f);
  EXPECT_NEAR(hp.b2, 0.9926226f, 1e-7f);
  EXPECT_NEAR(hp.a1, -1.9851906f, 1e-7f);
  EXPECT_NEAR(hp.a2, 0.9852995f, 1e-7f);
}

TEST(Chain, AppliesTheConfiguration) {
  struct Case {
    float cutoff, threshold;
    float expected_cutoff, expected_threshold;
  };
  // 80.05 lies within 0.1 Hz of 80 and keeps the design; 80.2 and 120 do not. A NaN cutoff keeps
  // it too. Thresholds of -1 and NaN are expected to leave 0.95, while -0 passes as a value.
  for (const Case c : {Case{80.05f, 0.5f, 80.0f, 0.5f}, Case{80.2f, -0.0f, 80.2f, -0.0f}, Case{120.0f, -1.0f, 120.0f, 0.95f},
                       Case{NAN, NAN, 80.0f, 0.95f}}) {
    StubChain stub(0, 1.0f, true);
    auto frame = noise(kFrame, 0.3f);
    stub.chain->denoise_stage(frame, kUnlimited);  // leaves filter state behind
    const Biquad before = stub.chain->highpass();
    stub.chain->apply_config(
        PipelineConfig{.agc_target_rms = 0.05f, .agc_max_gain = 0.5f, .highpass_cutoff = c.cutoff, .limiter_threshold = c.threshold});
    EXPECT_NEAR(stub.chain->agc().target_db(), 20.0f * std::log10(0.05f), 1e-5f);
    EXPECT_EQ(stub.chain->agc().max_gain_db(), 0.0f);  // a factor below 1 counts as 1
    EXPECT_EQ(stub.chain->highpass_cutoff(), c.expected_cutoff) << c.cutoff;
    EXPECT_EQ(stub.chain->limiter().threshold(), c.expected_threshold) << c.threshold;
    const Biquad& after = stub.chain->highpass();
    if (c.expected_cutoff == 80.0f) {
      EXPECT_EQ(after.y1, before.y1) << "kept design keeps its state";
    } else {
      EXPECT_NE(after.b0, before.b0);
      EXPECT_EQ(after.y1, 0.0f) << "a redesign clears the state";
    }
  }
}

// A denoiser that cannot limit itself: the chain mixes the high-passed input,
// delayed by the denoiser's latency, at g = 10^(-limit/20). With a silent
// "wet" signal the output is g × the delayed dry signal, sample for sample.
TEST(Chain, DryMixIsDelayedByTheDenoiserLatency) {
  // Zero, one frame, three frames, and 700, which is no multiple of 480 and makes the delay line
  // wrap in the middle of a frame.
  for (const std::size_t latency : {std::size_t{0}, std::size_t{480}, std::size_t{1440}, std::size_t{700}}) {
    StubChain stub(latency, 0.0f, false);
    const auto input = noise(8 * kFrame, 0.2f);
    const auto dry = highpassed(*stub.chain, input);
    const std::size_t delay = std::max<std::size_t>(1, latency);  // a latency of 0 still delays by one
    const float g = std::pow(10.0f, -6.0f / 20.0f);
    std::vector<float> out = input;
    for (std::size_t k = 0; k < out.size(); k += kFrame) {
      stub.chain->denoise_stage(std::span(out).subspan(k, kFrame), kLow);  // gain control still at 0 dB
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
      // Until the delay has passed, the line gives out the zeros it was filled with at
      // construction.
      const float expected = i < delay ? 0.0f : g * dry[i - delay];
      ASSERT_NEAR(out[i], expected, 1e-6f) << "latency " << latency << " sample " << i;
    }
  }
}

// RNNoise-like case: wet and dry both the high-passed input 480 samples late,
// mixed 0.4988 × wet + 0.5012 × dry, which gives back the delayed signal.
TEST(Chain, WetAndDelayedDryLineUp) {
  StubChain stub(480, 1.0f, false);
  const auto input = sine(6 * kFrame, 0.3f, 440.0);
  const auto dry = highpassed(*stub.chain, input);
  std::vector<float> out = input;
  for (std::size_t k = 0; k < out.size(); k += kFrame) stub.chain->denoise_stage(std::span(out).subspan(k, kFrame), kLow);
  // An error of one sample between wet and dry would show: the tone moves by up to 0.017 per
  // sample, and half of that is far above 1e-6. The first 480 outputs are skipped, as the delay is
  // still filling.
  for (std::size_t i = 480; i < out.size(); ++i) ASSERT_NEAR(out[i], dry[i - 480], 1e-6f) << i;
}

TEST(Chain, NativeLimitLeavesTheDenoiserOutputAlone) {
  StubChain stub(480, 0.25f, true);
  const auto input = noise(4 * kFrame, 0.2f);
  const auto dry = highpassed(*stub.chain, input);
  std::vector<float> out = input;
  for (std::size_t k = 0; k < out.size(); k += kFrame) stub.chain->denoise_stage(std::span(out).subspan(k, kFrame), kMedium);
  // A mix at 12 dB would give 0.749 × 0.25 + 0.251 = 0.438 of the dry signal; 0.25 shows that the
  // limit was left to the denoiser.
  for (std::size_t i = 480; i < out.size(); ++i) ASSERT_NEAR(out[i], 0.25f * dry[i - 480], 1e-6f) << i;
}

TEST(Chain, AsksForTheAttenuationLimitOnlyWhenItChanges) {
  StubChain stub(480, 1.0f, true);
  // Nine frames make five requests. {false, 7.0f} makes none, because limit_db does not count
  // while unlimited.
  const std::vector<AttenuationLimit> frames = {kMedium, kMedium, kUnlimited, kUnlimited, {false, 7.0f}, kLow,
                                                {true, 6.5f}, {true, 6.5f}, kUnlimited};
  std::vector<float> frame(kFrame, 0.0f);
  for (const auto limit : frames) stub.chain->denoise_stage(frame, limit);
  const std::vector<std::optional<float>> expected = {12.0f, std::nullopt, 6.0f, 6.5f, std::nullopt};
  EXPECT_EQ(stub.denoiser->requests(), expected);
}

// Auto follows the room: a loud floor walks the limit up step by step (one
// request per changed value) until it is lifted, which is asked once.
TEST(Chain, AutoStrengthRequestsEachStepThenLiftsTheLimitOnce) {
  StubChain stub(480, 1.0f, true);
  // 600 frames are 6 s; uniform noise of amplitude 0.05 has an RMS of 0.05 / √3, about 0.029.
  auto signal = noise(600 * kFrame, 0.05f);
  for (std::size_t k = 0; k < signal.size(); k += kFrame) {
    const auto block = std::span(signal).subspan(k, kFrame);
    float sum = 0.0f;
    for (const float x : block) sum += x * x;
    // The level is measured before denoise_stage, which overwrites the block in place. That
    // matches process_buffer, which also measures the raw input.
    const auto limit = attenuation_for(Strength::Auto, stub.chain->adaptive().update(std::sqrt(sum / kFrame)));
    stub.chain->denoise_stage(block, limit);
  }
  const auto& requests = stub.denoiser->requests();
  ASSERT_GT(requests.size(), 100u);
  EXPECT_EQ(std::count(requests.begin(), requests.end(), std::nullopt), 1);
  EXPECT_EQ(requests.back(), std::nullopt);
  // Stops before the last entry, which is the empty request for no limit and cannot be
  // dereferenced.
  for (std::size_t i = 1; i + 1 < requests.size(); ++i) {
    ASSERT_GT(*requests[i], *requests[i - 1]) << "the limit rises at every request";
  }
  EXPECT_GE(*requests[requests.size() - 2], 39.0f);
}

TEST(Chain, StrengthTable) {
  // 23.5 is none of the fixed limits, so the Auto row passes only if the value is handed through.
  const AttenuationLimit adaptive{.limited = true, .limit_db = 23.5f};
  EXPECT_EQ(attenuation_for(Strength::Low, adaptive), kLow);
  EXPECT_EQ(attenuation_for(Strength::Medium, adaptive), kMedium);
  EXPECT_FALSE(attenuation_for(Strength::High, adaptive).limited);
  EXPECT_EQ(attenuation_for(Strength::Auto, adaptive), adaptive);
  EXPECT_EQ(strength_from_byte(2), Strength::High);
  EXPECT_EQ(strength_from_byte(3), Strength::Auto);
  EXPECT_EQ(strength_from_byte(200), Strength::Auto);
}

// Records what it saw and halves the frame, so the test sees where it ran.
class HalvingGate final : public AudioProcessor {
 public:
  void process(std::span<float> block) noexcept override {
    // Does not allocate when the test has reserved kFrame samples beforehand;
    // ProcessFrameAllocatesNothingAfterConstruction relies on that.
    seen.assign(block.begin(), block.end());
    for (float& x : block) x *= 0.5f;
  }
  std::vector<float> seen;
};

TEST(Chain, GateRunsAfterGainControlAndBeforeTheLimiter) {
  StubChain gated(0, 1.0f, true);
  StubChain plain(0, 1.0f, true);
  HalvingGate gate;
  gate.seen.reserve(kFrame);
  const auto input = noise(3 * kFrame, 0.4f);
  std::vector<float> with_gate = input, without_gate = input, stage_only = input;
  // A third chain on the same input stops after gain control, so its output is what the gate
  // should receive, bit for bit.
  StubChain stage(0, 1.0f, true);
  for (std::size_t k = 0; k < input.size(); k += kFrame) {
    gated.chain->process_frame(std::span(with_gate).subspan(k, kFrame), kUnlimited, &gate);
    plain.chain->process_frame(std::span(without_gate).subspan(k, kFrame), kUnlimited, nullptr);
    stage.chain->denoise_stage(std::span(stage_only).subspan(k, kFrame), kUnlimited);
    for (std::size_t i = 0; i < kFrame; ++i) ASSERT_EQ(gate.seen[i], stage_only[k + i]);
  }
  // The limiter gives out its input kLookahead samples late, so the first outputs have nothing to
  // be compared with.
  for (std::size_t i = Limiter::kLookahead; i < input.size(); ++i) {
    ASSERT_EQ(with_gate[i], 0.5f * stage_only[i - Limiter::kLookahead]) << i;  // quiet: the limiter only delays
    ASSERT_EQ(without_gate[i], stage_only[i - Limiter::kLookahead]) << i;
  }
}

TEST(Chain, ProcessFrameAllocatesNothingAfterConstruction) {
  for (const bool native : {true, false}) {
    StubChain stub(480, 0.5f, native);
    // The stub logs its limit requests; without this room, the growth of that log would be counted
    // against the chain.
    stub.denoiser->reserve_requests(4000);
    HalvingGate gate;
    gate.seen.reserve(kFrame);
    auto signal = noise(1000 * kFrame, 0.3f);
    const PipelineConfig config{.highpass_cutoff = 120.0f};
    const auto before = orvena::testing::realtime_allocation_count();
    {
      RealtimeScope rt;
      for (std::size_t k = 0; k < signal.size(); k += kFrame) {
        const auto frame = std::span(signal).subspan(k, kFrame);
        // Halfway through, a cutoff of 120 Hz forces a filter redesign, which must not allocate
        // either.
        if (k == 500 * kFrame) stub.chain->apply_config(config);
        const auto limit = attenuation_for(Strength::Auto, stub.chain->adaptive().update(0.01f));
        stub.chain->process_frame(frame, limit, &gate);
      }
    }
    EXPECT_EQ(orvena::testing::realtime_allocation_count(), before) << "native " << native;
  }
}

TEST(ProcessBuffer, ReturnsTheInputLengthAlignedWithTheInput) {
  struct Case {
    std::size_t n, latency, blocks;
  };
  // blocks is (n + latency + look-ahead) / 480 rounded up. 4800 + 480 fill 11 blocks exactly, and
  // the look-ahead takes the twelfth; an empty input with no latency still runs one block for the
  // look-ahead.
  for (const Case c : {Case{1000, 1440, 6}, Case{0, 1440, 4}, Case{0, 0, 1}, Case{4800, 480, 12}, Case{1, 480, 2}}) {
    StubChain stub(c.latency, 1.0f, true);
    std::vector<float> input(c.n, 0.0f);
    if (c.n > 0) input[0] = 0.1f;  // an impulse at sample 0
    const auto out = stub.chain->process_buffer(input, Strength::High);
    ASSERT_EQ(out.size(), c.n);
    EXPECT_EQ(stub.denoiser->frames(), c.blocks) << c.n << " samples, latency " << c.latency;
    if (c.n > 0) {
      // The filter's first output for an impulse is the impulse times b0. If one sample too many
      // or too few were removed, out[0] would hold something else.
      EXPECT_FLOAT_EQ(out[0], 0.1f * stub.chain->highpass().b0);
    }
  }
}

// The gain control converges on the target: a -23 LUFS tone with a -20 dB
// target ends about 3 dB louder.
TEST(ProcessBuffer, GainControlReachesTheTarget) {
  StubChain stub(0, 1.0f, true);
  stub.chain->apply_config(PipelineConfig{.agc_target_rms = 0.1f});
  const auto input = sine(48000 * 8, 0.1f, 1000.0);
  const auto out = stub.chain->process_buffer(input, Strength::High);
  EXPECT_NEAR(stub.chain->agc().gain_db(), 3.0f, 0.05f);
  float in_peak = 0.0f, out_peak = 0.0f;
  // The last 0.1 s, 100 periods of the tone, after the gain has settled.
  for (std::size_t i = out.size() - 4800; i < out.size(); ++i) {
    in_peak = std::max(in_peak, std::fabs(input[i]));
    out_peak = std::max(out_peak, std::fabs(out[i]));
  }
  EXPECT_NEAR(20.0f * std::log10(out_peak / in_peak), 3.0f, 0.1f);
}

class ProcessOffline : public ::testing::Test {
 protected:
  // created counts the preferred factory alone. The lambda holds this, so the factories must not
  // outlive the fixture.
  DenoiserFactories counting_factories() {
    return {[this] {
              ++created;
              return Expected<std::unique_ptr<DenoiseEngine>>(std::make_unique<DelayDenoiser>(1440, 1.0f, true));
            },
            [] { return std::make_unique<DelayDenoiser>(480, 1.0f, false); }};
  }
  int created = 0;
};

// The second pass starts at the gain the first one ended on, so the take is
// at its level from the first second.
TEST_F(ProcessOffline, SecondPassStartsAtTheFirstPassGain) {
  const auto take = sine(48000 * 6, 0.1f, 1000.0);
  const PipelineConfig config{.agc_target_rms = 0.1f};
  const auto cleaned = process_offline(config, take, Strength::High, counting_factories());
  // One denoiser per pass; no take factory is given, so there is no recording pass.
  EXPECT_EQ(created, 2);
  ASSERT_EQ(cleaned.size(), take.size());

  StubChain single(1440, 1.0f, true);
  single.chain->apply_config(config);
  const auto one_pass = single.chain->process_buffer(take, Strength::High);
  const float pass_one_gain = single.chain->agc().gain_db();
  float in_peak = 0.0f, offline_peak = 0.0f, one_pass_peak = 0.0f;
  for (std::size_t i = 480; i < 4800; ++i) {  // before the gain control can move
    in_peak = std::max(in_peak, std::fabs(take[i]));
    offline_peak = std::max(offline_peak, std::fabs(cleaned[i]));
    one_pass_peak = std::max(one_pass_peak, std::fabs(one_pass[i]));
  }
  EXPECT_NEAR(20.0f * std::log10(offline_peak / in_peak), pass_one_gain, 0.1f);
  EXPECT_NEAR(20.0f * std::log10(one_pass_peak / in_peak), 0.0f, 0.1f);
}

TEST_F(ProcessOffline, LimiterCeilingHoldsOnALoudTake) {
  auto take = noise(48000 * 3, 1.0f);
  // 997 leaves 37 when divided by 480, so the spikes land at shifting places within the frames.
  for (std::size_t i = 0; i < take.size(); i += 997) take[i] = 4.0f;
  const auto cleaned = process_offline(PipelineConfig{.agc_max_gain = 10.0f, .limiter_threshold = 0.7f}, take,
                                       Strength::Low, counting_factories());
  float peak = 0.0f;
  for (const float x : cleaned) peak = std::max(peak, std::fabs(x));
  EXPECT_LE(peak, 0.7f);
  // Without a lower bound, a silent output would pass too.
  EXPECT_GT(peak, 0.5f);
}

TEST_F(ProcessOffline, FallsBackOncePerPass) {
  log::ScopedCapture capture;
  const DenoiserFactories failing{
      [] { return Expected<std::unique_ptr<DenoiseEngine>>(Error("no model")); },
      [] { return std::make_unique<DelayDenoiser>(480, 1.0f, false); }};
  const auto cleaned = process_offline(PipelineConfig{}, noise(2000, 0.1f), Strength::Low, failing);
  EXPECT_EQ(cleaned.size(), 2000u);
  int warnings = 0;
  // The comparison adds 1 for a matching entry; two are expected, as both passes ask for an
  // engine.
  for (const auto& e : capture.sink().entries()) warnings += e.message == "DeepFilterNet unavailable (no model), falling back to RNNoise";
  EXPECT_EQ(warnings, 2);
}

// A take denoiser whose three roles are delay denoisers: the recorder at
// full level, each replayer at half, so a test sees which one made the output.
class ScriptedTake final : public TakeDenoiser {
 public:
  struct Counts {
    int recorders = 0, finishes = 0, replayers = 0;
    std::vector<std::vector<std::optional<float>>> requests;  // per denoiser, in creation order
  };
  ScriptedTake(std::shared_ptr<Counts> counts, bool fails) : counts_(std::move(counts)), fails_(fails) {}

  Expected<std::unique_ptr<DenoiseEngine>> recorder() override {
    ++counts_->recorders;
    return make(1.0f);
  }
  Status finish() override {
    ++counts_->finishes;
    // Fails after the recording pass has run, the last point at which prepare_take can give up and
    // leave the work to the frame-by-frame path.
    if (fails_) return Error("no networks");
    return {};
  }
  Expected<std::unique_ptr<DenoiseEngine>> replayer() override {
    ++counts_->replayers;
    return make(0.5f);
  }

 private:
  // Delay denoiser that hands its limit requests to the counts when it goes.
  class Recording final : public DenoiseEngine {
   public:
    Recording(std::shared_ptr<Counts> counts, float gain) : counts_(std::move(counts)), inner_(1440, gain, true) {}
    // Requests arrive in Counts when a denoiser is destroyed. That equals creation order because
    // process_offline destroys one chain before it makes the next.
    ~Recording() override { counts_->requests.push_back(inner_.requests()); }
    void process_frame(std::span<float> frame) noexcept override { inner_.process_frame(frame); }
    void reset() override { inner_.reset(); }
    std::size_t latency() const noexcept override { return inner_.latency(); }
    bool set_attenuation_limit(std::optional<float> limit_db) noexcept override {
      return inner_.set_attenuation_limit(limit_db);
    }

   private:
    std::shared_ptr<Counts> counts_;
    DelayDenoiser inner_;
  };
  std::unique_ptr<DenoiseEngine> make(float gain) { return std::make_unique<Recording>(counts_, gain); }

  std::shared_ptr<Counts> counts_;
  bool fails_;
};

TakeDenoiserFactory scripted_take(std::shared_ptr<ScriptedTake::Counts> counts, bool fails) {
  // The lambda holds its own shared_ptr, so the counts the test reads are those that the take and
  // its denoisers write.
  return [counts, fails]() -> Expected<std::unique_ptr<TakeDenoiser>> {
    return std::unique_ptr<TakeDenoiser>(std::make_unique<ScriptedTake>(counts, fails));
  };
}

// One recording pass, then both passes replay, and the recording pass saw
// the frames and limits the replays see; the result is the replayers'.
TEST_F(ProcessOffline, AWholeTakeIsRecordedOnceAndReplayedInBothPasses) {
  auto take = noise(48000 * 2, 0.1f);
  // A factor of 0.01 drops the second half by 40 dB.
  for (std::size_t i = 48000; i < take.size(); ++i) take[i] *= 0.01f;  // the adaptive strength moves
  const PipelineConfig config{.agc_target_rms = 0.1f};
  auto counts = std::make_shared<ScriptedTake::Counts>();
  const auto cleaned = process_offline(config, take, Strength::Auto, counting_factories(), scripted_take(counts, false));
  EXPECT_EQ(created, 0);
  EXPECT_EQ(counts->recorders, 1);
  EXPECT_EQ(counts->finishes, 1);
  EXPECT_EQ(counts->replayers, 2);
  // The third list is there because the second chain is gone once process_offline has returned.
  ASSERT_EQ(counts->requests.size(), 3u);
  // Equal lists mean that the recorder was asked for the same limits, in the same order, as both
  // replayers.
  EXPECT_EQ(counts->requests[0], counts->requests[1]);
  EXPECT_EQ(counts->requests[0], counts->requests[2]);

  const DenoiserFactories half{
      [] { return Expected<std::unique_ptr<DenoiseEngine>>(std::make_unique<DelayDenoiser>(1440, 0.5f, true)); },
      [] { return std::make_unique<DelayDenoiser>(480, 1.0f, false); }};
  // Exact equality holds because half has the replayers' latency, gain and native limit, so the
  // two runs do the same arithmetic.
  EXPECT_EQ(cleaned, process_offline(config, take, Strength::Auto, half));
}

TEST_F(ProcessOffline, ATakeWhoseNetworksFailGoesFrameByFrame) {
  log::ScopedCapture capture;
  auto counts = std::make_shared<ScriptedTake::Counts>();
  const auto take = noise(4800, 0.1f);
  const auto cleaned = process_offline(PipelineConfig{}, take, Strength::High, counting_factories(),
                                       scripted_take(counts, true));
  EXPECT_EQ(counts->replayers, 0);
  // Checked before the second process_offline below, which raises created to 4.
  EXPECT_EQ(created, 2);
  EXPECT_EQ(cleaned, process_offline(PipelineConfig{}, take, Strength::High, counting_factories()));
  int warnings = 0;
  for (const auto& e : capture.sink().entries()) warnings += e.message == "Offline processing frame by frame: no networks";
  EXPECT_EQ(warnings, 1);
}

}  // namespace
}  // namespace orvena::engine
