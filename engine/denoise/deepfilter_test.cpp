/*
 * Tests the DeepFilterNet adapter with the real model, with damaged or unusable archives and with
 * scripted networks. The fallback tests go through create_denoise_engine and recognise the chosen
 * denoiser by its latency and its log line. The frame tests compare a processed frame with a kept
 * copy of its input, where equality means that nothing was changed. The last test runs offline
 * processing twice over the same take, batched and frame by frame, and bounds the difference
 * between the results.
 */
#include "engine/denoise/deepfilter.h"

#include <algorithm>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/realtime.h"
#include "common/testing/alloc_counter.h"
#include "deepfilter/testing/archive_builder.h"
#include "deepfilter/testing/scripted_networks.h"
#include "deepfilter/testing/signals.h"
#include "engine/chain.h"
#include "engine/denoise/factory.h"

namespace orvena::engine {
namespace {

// Seeded, so a test gets the same samples on every run; different seeds keep the tests' inputs
// apart.
std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uniform(-0.3f, 0.3f);
  std::vector<float> out(n);
  for (float& x : out) x = uniform(rng);
  return out;
}

// DeepFilterNet over `archive`, then the program's RNNoise.
DenoiserFactories factories_over(std::span<const std::uint8_t> archive) {
  // The lambda captures the span, not the bytes, so the caller's vector must outlive both the
  // factories and the denoiser made from them.
  return {[archive]() -> Expected<std::unique_ptr<DenoiseEngine>> {
            auto denoiser = DeepFilterDenoiser::try_new(archive);
            if (!denoiser) return std::move(denoiser).error();
            // Moves the pointer out and converts it to the interface type that DenoiserFactories
            // expects.
            return std::unique_ptr<DenoiseEngine>(std::move(*denoiser));
          },
          [] { return default_denoiser_factories().fallback(); }};
}

// The program's RNNoise takes over, with the archive's error in the warning.
TEST(DeepFilterDenoiser, BrokenArchiveFallsBackToRnnoise) {
  // Eight plain characters instead of a gzip stream, so loading fails while the parameters are
  // read.
  const std::vector<std::uint8_t> broken{'n', 'o', 't', ' ', 'g', 'z', 'i', 'p'};
  log::ScopedCapture capture("info");
  const auto denoiser = create_denoise_engine(factories_over(broken));
  // DeepFilterDenoiser would report 1440 and accept the limit, so 480 and a refusal together show
  // that RNNoise was chosen.
  EXPECT_EQ(denoiser->latency(), 480u);
  EXPECT_FALSE(denoiser->set_attenuation_limit(6.0f));
  EXPECT_TRUE(capture.sink().contains(
      log::Level::Warn, "DeepFilterNet unavailable (Could not open model tar entry.), falling back to RNNoise"));
}

// A configuration whose ERB bands run past the transform's bins is refused
// at set-up, before the networks, and RNNoise takes over.
TEST(DeepFilterDenoiser, BandsPastTheBinsFallBackToRnnoise) {
  const auto stored = deepfilter::testing::read_model_member("config.ini");
  std::string config(stored.begin(), stored.end());
  // 11 is the length of "nb_erb = 32", so exactly the old setting is replaced and the rest of the
  // stored configuration stays valid.
  config.replace(config.find("nb_erb = 32"), 11, "nb_erb = 250");
  // The archive holds the configuration and no networks. An error about the bands, not about a
  // missing network, therefore shows that the check runs first.
  const auto archive = deepfilter::testing::ArchiveBuilder().add("config.ini", config).gzip();
  log::ScopedCapture capture("info");
  const auto denoiser = create_denoise_engine(factories_over(archive));
  EXPECT_EQ(denoiser->latency(), 480u);
  // 250 bands of at least 2 bins need 500 bins, but an fft_size of 960 gives 960 / 2 + 1 = 481.
  EXPECT_TRUE(capture.sink().contains(
      log::Level::Warn, "DeepFilterNet unavailable (the 250 ERB bands of at least 2 bins do not fit the 481 "
                        "frequency bins of fft_size 960 at sr 48000), falling back to RNNoise"));
}

TEST(DeepFilterDenoiser, LimitsItsOwnAttenuation) {
  auto denoiser = DeepFilterDenoiser::try_new();
  ASSERT_TRUE(denoiser);
  // 0 dB allows no reduction: each frame comes back unchanged at once.
  EXPECT_TRUE((*denoiser)->set_attenuation_limit(0.0f));
  const auto input = noise(480, 1);
  std::vector<float> frame = input;
  (*denoiser)->process_frame(frame);
  // Exact equality is intended: with a 0 dB limit the samples must come back without delay or
  // rounding.
  EXPECT_EQ(frame, input);
  // No limit: the runner denoises again, 1440 samples late.
  EXPECT_TRUE((*denoiser)->set_attenuation_limit(std::nullopt));
  (*denoiser)->process_frame(frame);
  EXPECT_NE(frame, input);
}

TEST(DeepFilterDenoiser, ProcessesOnlyTheFirstHopOfALongerFrame) {
  auto denoiser = DeepFilterDenoiser::try_new();
  ASSERT_TRUE(denoiser);
  // 20 samples more than the 480-sample hop, so there is a tail to check.
  const auto input = noise(500, 2);
  std::vector<float> frame = input;
  (*denoiser)->process_frame(frame);
  EXPECT_TRUE(std::equal(frame.begin() + 480, frame.end(), input.begin() + 480));
  // Shows that the first hop really was processed; without this, a denoiser that did nothing would
  // pass.
  EXPECT_FALSE(std::equal(frame.begin(), frame.begin() + 480, input.begin()));
}

TEST(DeepFilterDenoiser, ProcessFrameAllocatesNothing) {
  auto denoiser = DeepFilterDenoiser::try_new();
  ASSERT_TRUE(denoiser);
  // 100 whole frames, so the loop's last copy ends exactly at the end of the input.
  const auto input = noise(480 * 100, 5);
  std::vector<float> frame(480);
  // Taken after the denoiser and both vectors exist, so their set-up is not counted.
  const auto before = orvena::testing::realtime_allocation_count();
  {
    // Covers only the copying and processing; the inner block ends the scope before the count is
    // read again.
    RealtimeScope rt;
    for (std::size_t at = 0; at < input.size(); at += 480) {
      std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(at), 480, frame.begin());
      (*denoiser)->process_frame(frame);
    }
  }
  EXPECT_EQ(orvena::testing::realtime_allocation_count(), before);
}

TEST(DeepFilterDenoiser, ResetStartsAFreshRunnerWithoutLimit) {
  auto denoiser = DeepFilterDenoiser::try_new();
  ASSERT_TRUE(denoiser);
  // If reset() kept this limit, the frame below would come back equal to its input and the test
  // would fail.
  ASSERT_TRUE((*denoiser)->set_attenuation_limit(0.0f));
  (*denoiser)->reset();
  const auto input = noise(480, 3);
  std::vector<float> frame = input;
  (*denoiser)->process_frame(frame);  // a fresh runner's first hop: only its zero history comes out
  EXPECT_NE(frame, input);
}

TEST(DeepFilterDenoiser, AFailingFrameIsLeftAsItCameWithOneWarning) {
  // A borrowed pointer for switching failures on and off. Ownership goes to the runner and then
  // the denoiser, so it may be used only while that denoiser lives and has not been reset.
  deepfilter::testing::ScriptedNetworks* networks = nullptr;
  auto params = deepfilter::DfParams::default_params();
  ASSERT_TRUE(params);
  auto runner = deepfilter::DfRunner::create(
      std::move(*params), engine_df_run_settings(),
      [&](const deepfilter::DfParams&, const deepfilter::IniSection&, const deepfilter::IniSection&,
          const deepfilter::DfRunSettings&) -> Expected<std::unique_ptr<deepfilter::DfNetworks>> {
        auto scripted = std::make_unique<deepfilter::testing::ScriptedNetworks>(1, 32, 96, 5, 1);
        networks = scripted.get();
        return std::unique_ptr<deepfilter::DfNetworks>(std::move(scripted));
      });
  ASSERT_TRUE(runner);
  auto denoiser = DeepFilterDenoiser::from_runner(std::move(*runner));
  networks->fail_encoder = true;

  // Opened after the denoiser is built, so the "DeepFilterNet initialized" entry is not captured
  // and the count below can be exactly one.
  log::ScopedCapture capture("info");
  const auto input = noise(480, 4);
  std::vector<float> frame = input;
  denoiser->process_frame(frame);
  EXPECT_EQ(frame, input);
  const auto entries = capture.sink().entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::Level::Warn);
  EXPECT_EQ(entries[0].target, "orvena_engine::denoise::deepfilter");
  EXPECT_EQ(entries[0].message, "DeepFilter error: encoder step failed");

  // The same denoiser is used without a reset, which shows that a failed frame does not disable
  // its runner.
  networks->fail_encoder = false;  // the next frame goes through again
  denoiser->process_frame(frame);
  EXPECT_NE(frame, input);
}

// Offline processing with the networks run once over the take gives what
// it gives frame by frame, on speech in noise (every stage decision occurs).
TEST(DeepFilterTake, OfflineProcessingGivesWhatFrameByFrameGives) {
  auto speech = deepfilter::testing::synthesise_speech("Every call sounds clean and clear.");
  ASSERT_TRUE(speech) << speech.error().message();
  // 24000 zeros before and after the speech; the noise is mixed in afterwards over the full
  // length, so these stretches hold noise alone.
  std::vector<float> take(24000, 0.0f);
  take.insert(take.end(), speech->begin(), speech->end());
  take.resize(take.size() + 24000, 0.0f);
  take = deepfilter::testing::mix_at_snr(take, deepfilter::testing::pink_noise(take.size(), 7), 5.0f);
  const PipelineConfig config;
  std::vector<float> batched;
  {
    log::ScopedCapture capture;
    batched = process_offline(config, take, Strength::Auto, default_denoiser_factories(),
                              default_take_denoiser_factory());
    for (const auto& e : capture.sink().entries()) {
      // Offline processing can still succeed without the take's networks, and the comparison would
      // then prove nothing, so a log message that mentions this fails the test.
      EXPECT_EQ(e.message.find("frame by frame"), std::string::npos) << "the batched networks were not used";
    }
  }
  // Without a take factory the networks step once per frame, which gives the reference.
  const auto frame_by_frame = process_offline(config, take, Strength::Auto, default_denoiser_factories());
  ASSERT_EQ(batched.size(), frame_by_frame.size());
  float worst = 0.0f, peak = 0.0f;
  for (std::size_t i = 0; i < batched.size(); ++i) {
    worst = std::max(worst, std::fabs(batched[i] - frame_by_frame[i]));
    peak = std::max(peak, std::fabs(frame_by_frame[i]));
  }
  // Ten times the tolerance below, so two nearly silent results cannot pass as equal.
  EXPECT_GT(peak, 0.01f);
  // Bounds the largest difference of a single sample, not an average, so one short deviation is
  // enough to fail.
  EXPECT_LT(worst, 1e-3f);
}

}  // namespace
}  // namespace orvena::engine
