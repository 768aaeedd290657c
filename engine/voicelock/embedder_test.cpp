/*
 * Checks the path from a model on disk to a unit-length embedding: loading and its log entry,
 * refusals of bad files and bad shapes, plan reuse, and the 48 kHz front end. The tests load small
 * models from the test_models helper and feed them seeded noise or a synthetic tone, so repeated
 * runs on the same input can be compared exactly. The last test goes through VoiceLock instead, to
 * show that a failed load leaves the model in use alone.
 */
#include "engine/voicelock/embedder.h"

#include <cmath>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "common/log.h"
#include "engine/voicelock/fbank.h"
#include "engine/voicelock/testing/test_models.h"
#include "engine/voicelock/voice_lock.h"

namespace orvena::voicelock {
namespace {


// The generator is rebuilt from the seed at each call, so equal arguments give equal features; the
// plan-reuse test depends on this.
std::vector<float> random_features(size_t frames, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> values(frames * kMelBands);
  for (float& value : values) value = normal(generator);
  return values;
}

// Summing in double keeps the check's own rounding well below the 1e-5 tolerance it is used with.
float norm(const std::vector<float>& values) {
  double sum = 0;
  for (const float value : values) sum += double(value) * value;
  return static_cast<float>(std::sqrt(sum));
}

TEST(Embedder, LoadsAndLogsTheModel) {
  // The capture has to exist before the load, or the one entry expected below would be missed.
  log::ScopedCapture capture;
  const auto path = testing::test_models().spectral_shape;
  auto embedder = Embedder::load(path);
  ASSERT_TRUE(embedder) << embedder.error().chain();
  // Loading prepares no plan; the first one comes with the first run.
  EXPECT_EQ(embedder->plan_count(), 0u);
  const auto entries = capture.sink().entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].target, "orvena_engine::voicelock::embedder");
  EXPECT_EQ(entries[0].message, "Voice Lock speaker model loaded");
  EXPECT_EQ(entries[0].field("model"), path.string());
}

TEST(Embedder, UnreadableModelsAreRefusedWithTheirPath) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "embedder_test";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "garbage.onnx") << "not a model";
  // Two kinds of failure: the first path names a file that was never created, the second a file
  // that exists but does not parse.
  for (const auto& path : {model_path(dir), dir / "garbage.onnx"}) {
    const auto embedder = Embedder::load(path);
    ASSERT_FALSE(embedder) << path;
    EXPECT_EQ(embedder.error().message(), "Cannot load speaker model at " + path.string());
    EXPECT_NE(embedder.error().cause(), nullptr) << "the runtime's reason is kept";
  }
  EXPECT_EQ(model_path(dir), dir / "models" / "speaker_resnet34.onnx");
  std::filesystem::remove_all(dir);
}

TEST(Embedder, ChecksFramesBeforeShape) {
  auto embedder = Embedder::load(testing::test_models().spectral_shape);
  ASSERT_TRUE(embedder);
  const struct {
    size_t frames;
    size_t values;
    const char* error;
  } cases[] = {
      {24, 1920, "not enough frames for an embedding"},
      {24, 7, "not enough frames for an embedding"},
      {25, 2001, "feature shape mismatch"},
  };
  for (const auto& c : cases) {
    const auto result = embedder->embed(c.frames, std::vector<float>(c.values, 0.5f));
    ASSERT_FALSE(result) << c.frames;
    EXPECT_EQ(result.error().message(), c.error);
  }
  // Refused input never reached the network, so no plan was prepared.
  EXPECT_EQ(embedder->plan_count(), 0u);
}

TEST(Embedder, OnePlanPerFrameCountAndUnitLengthOutput) {
  auto embedder = Embedder::load(testing::test_models().spectral_shape);
  ASSERT_TRUE(embedder);
  // The second run with 148 frames reuses the plan and the count stays at 1; 30 and 25 are new
  // lengths and raise it to 2 and 3. 25 is also the smallest count accepted.
  for (const auto& [frames, seed, plans] : {std::tuple{148, 1u, 1u}, {148, 2u, 1u}, {30, 3u, 2u}, {25, 4u, 3u}}) {
    const auto embedding = embedder->embed(frames, random_features(frames, seed));
    ASSERT_TRUE(embedding) << embedding.error().chain();
    EXPECT_EQ(embedding->size(), 32u);
    EXPECT_NEAR(norm(*embedding), 1.0f, 1e-5f);
    EXPECT_EQ(embedder->plan_count(), plans) << frames;
  }
  // The same features give the same embedding from the cached plan.
  const auto once = embedder->embed(148, random_features(148, 9));
  const auto again = embedder->embed(148, random_features(148, 9));
  ASSERT_TRUE(once && again);
  EXPECT_EQ(*once, *again);
}

TEST(Embedder, ZeroOutputStaysZero) {
  auto embedder = Embedder::load(testing::test_models().silent);
  ASSERT_TRUE(embedder);
  const auto embedding = embedder->embed(40, random_features(40, 5));
  ASSERT_TRUE(embedding) << embedding.error().chain();
  // Exact comparison: zeros divided by the norm's floor are still zeros, not NaN.
  EXPECT_EQ(*embedding, std::vector<float>(80, 0.0f));
}

TEST(Embedder, Embed48kRunsTheWholeFrontEnd) {
  auto embedder = Embedder::load(testing::test_models().spectral_shape);
  ASSERT_TRUE(embedder);
  std::vector<float> window(72000);
  // The level switches every 4800 samples (100 ms), because a steady tone would leave little once
  // each band's mean over time is subtracted.
  for (size_t i = 0; i < window.size(); ++i) window[i] = 0.1f * std::sin(0.02f * i) * (i % 9600 < 4800 ? 1.0f : 0.1f);
  const auto embedding = embed_48k(*embedder, window);
  ASSERT_TRUE(embedding) << embedding.error().chain();
  EXPECT_NEAR(norm(*embedding), 1.0f, 1e-5f);
  const auto samples_16k = resample_48k_to_16k(window);
  const Features features = fbank_16k(samples_16k);
  EXPECT_EQ(features.frames, 148u);
  EXPECT_EQ(*embedding, *embedder->embed(features.frames, features.values));
  // Too short for 25 frames: the embedder's error comes back unchanged.
  const auto short_window = embed_48k(*embedder, std::span(window).first(4239 * 3));
  ASSERT_FALSE(short_window);
  EXPECT_EQ(short_window.error().message(), "not enough frames for an embedding");
  EXPECT_TRUE(embed_48k(*embedder, std::span(window).first(4240 * 3)));
}

TEST(VoiceLockModel, FailedLoadKeepsThePreviousModel) {
  const auto voice_lock = VoiceLock::create();
  const auto missing_path = testing::test_models().spectral_shape.parent_path() / "missing.onnx";
  const auto missing = voice_lock->load_model(missing_path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Cannot load speaker model at " + missing_path.string());
  EXPECT_FALSE(voice_lock->model_present());

  ASSERT_TRUE(voice_lock->load_model(testing::test_models().spectral_shape));
  EXPECT_TRUE(voice_lock->model_present());
  EXPECT_FALSE(voice_lock->load_model(missing_path));
  EXPECT_TRUE(voice_lock->model_present());
  EXPECT_EQ(voice_lock->generation(), 0u);
  // The print has 32 values to match the length of this model's embeddings.
  voice_lock->set_voiceprint(Voiceprint{2, std::vector<float>(32, 0.1f), 1, {}, {}});
  const auto comparison = voice_lock->compare_with_voiceprint(std::vector<float>(72000, 0.01f));
  ASSERT_TRUE(comparison) << comparison.error().chain();
  EXPECT_TRUE(comparison->has_value()) << "the first model is still in use";
}

}  // namespace
}  // namespace orvena::voicelock
