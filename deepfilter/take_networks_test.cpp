// A whole take through the batched networks (record, finish, replay) gives
// what the live runner gives hop by hop, on speech in noise with a silent
// stretch, so that every stage decision and the silent skip are taken.
#include "deepfilter/take_networks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "deepfilter/testing/signals.h"

namespace orvena::deepfilter {
namespace {

constexpr std::size_t kHop = 480;

// Feeds whole hops and drops a trailing partial one, so 1000 samples give 960 of output. A failed
// hop adds NAN, which keeps one lsnr per hop and fails any later closeness check.
std::vector<float> run(DfRunner& runner, std::span<const float> input, std::vector<float>& lsnr) {
  std::vector<float> output(input.size() / kHop * kHop);
  for (std::size_t at = 0; at < output.size(); at += kHop) {
    auto l = runner.process(input.subspan(at, kHop), std::span(output).subspan(at, kHop));
    EXPECT_TRUE(l) << l.error().message();
    lsnr.push_back(l ? *l : NAN);
  }
  return output;
}

// Runs the same signal through a live runner and through record, finish and replay, with equal
// parameters and settings throughout, then compares lsnr and samples.
TEST(TakeNetworks, ReplayGivesWhatTheLiveRunnerGives) {
  auto speech = testing::synthesise_speech("A clean microphone makes every call easier.");
  ASSERT_TRUE(speech) << speech.error().message();
  // Silence, noise alone, speech in noise, silence.
  std::vector<float> signal(9600, 0.0f);
  // As long as the 24000 leading zeros plus the speech, because mix_at_snr needs noise for every
  // sample. The noise over those zeros becomes the noise-only stretch.
  const auto noise = testing::pink_noise(speech->size() + 24000, 5);
  std::vector<float> noisy(24000, 0.0f);
  noisy.insert(noisy.end(), speech->begin(), speech->end());
  // The level is measured over the zeros as well, so the ratio within the speech itself is higher
  // than 5 dB.
  noisy = testing::mix_at_snr(noisy, noise, 5.0f);
  signal.insert(signal.end(), noisy.begin(), noisy.end());
  signal.resize(signal.size() + 9600, 0.0f);

  DfRunSettings settings;
  auto params = DfParams::default_params();
  ASSERT_TRUE(params);
  auto live = DfRunner::create(*params, settings);
  ASSERT_TRUE(live) << live.error().chain();
  std::vector<float> live_lsnr;
  const auto expected = run(*live, signal, live_lsnr);

  const auto take = TakeNetworks::create(*params, settings);
  auto recorder = DfRunner::create(*params, settings, take->recorder());
  ASSERT_TRUE(recorder) << recorder.error().chain();
  std::vector<float> ignored;
  // Only the recorded inputs matter here; the recorder's audio and lsnr are discarded.
  run(*recorder, signal, ignored);
  ASSERT_TRUE(take->finish());
  auto replay = DfRunner::create(*params, settings, take->replayer());
  ASSERT_TRUE(replay) << replay.error().chain();
  std::vector<float> replay_lsnr;
  const auto got = run(*replay, signal, replay_lsnr);

  // Every kind of hop occurred: silent (−15), both stages, ERB only or none.
  const auto count = [&](auto predicate) { return std::count_if(live_lsnr.begin(), live_lsnr.end(), predicate); };
  // These counts guard the test itself: without each kind of hop in the live run, agreement would
  // say nothing about that path.
  EXPECT_GT(count([](float l) { return l == -15.0f; }), 0);
  EXPECT_GT(count([&](float l) { return l > settings.min_lsnr_db && l <= settings.max_lsnr_df_db; }), 0);
  // The two counts are added, so hops on either side of the range are enough.
  EXPECT_GT(count([&](float l) { return l < settings.min_lsnr_db && l != -15.0f; }) +
                count([&](float l) { return l > settings.max_lsnr_df_db; }),
            0);
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < live_lsnr.size(); ++i) ASSERT_NEAR(replay_lsnr[i], live_lsnr[i], 1e-3f) << "hop " << i;
  float worst = 0.0f;
  // The largest single-sample difference is checked, so a short burst of error cannot be averaged
  // away.
  for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - expected[i]));
  EXPECT_LT(worst, 1e-3f);
}

// Covers both ends of the order: a replay built too early, and one that asks for more steps than
// were recorded.
TEST(TakeNetworks, ReplayingBeyondTheTakeIsAnErrorAndNotACrash) {
  DfRunSettings settings;
  auto params = DfParams::default_params();
  ASSERT_TRUE(params);
  const auto take = TakeNetworks::create(*params, settings);
  // The builder runs inside create(), so its error surfaces there and not at the first hop.
  EXPECT_FALSE(DfRunner::create(*params, settings, take->replayer())) << "replay before the networks ran";
  auto recorder = DfRunner::create(*params, settings, take->recorder());
  ASSERT_TRUE(recorder);
  // Noise rather than zeros, so that the hops are not skipped as silent and each one uses up an
  // encoder step.
  const auto noise = testing::white_noise(4 * kHop, 3);
  std::vector<float> lsnr;
  run(*recorder, noise, lsnr);
  ASSERT_TRUE(take->finish());
  auto replay = DfRunner::create(*params, settings, take->replayer());
  ASSERT_TRUE(replay);
  std::vector<float> out(kHop);
  for (std::size_t at = 0; at < noise.size(); at += kHop) {
    ASSERT_TRUE(replay->process(std::span(noise).subspan(at, kHop), out));
  }
  // Repeats the first hop, which is known to reach the encoder, so the failure comes from the
  // exhausted take and not from the input.
  EXPECT_FALSE(replay->process(std::span(noise).first(kHop), out)) << "a fifth hop of a four-hop take";
}

}  // namespace
}  // namespace orvena::deepfilter
