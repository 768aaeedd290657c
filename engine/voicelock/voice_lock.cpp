/*
 * Keeps the speaker model, the enrolled print and its thresholds behind one mutex, and publishes
 * the switch, gate, generation and similarity through atomics. Installing a print and switching
 * off both increment the generation and then put the gate back to Unknown. Enrolment embeds its
 * chunks under the mutex, releases it, and then goes through the same installation as a print
 * supplied by the caller. A live comparison takes the same mutex, so it sees a model, print and
 * thresholds that belong together.
 */
#include "engine/voicelock/voice_lock.h"

#include <cmath>
#include <limits>
#include <utility>

#include "common/log.h"
#include "engine/voicelock/fbank.h"

namespace orvena::voicelock {
namespace {

constexpr const char* kLogTarget = "orvena_engine::voicelock";

float or_nan(const std::optional<float>& value) {
  return value ? *value : std::numeric_limits<float>::quiet_NaN();
}

}  // namespace

// Truncates, so 0.8765 becomes 876 and -0.8765 becomes -876.
std::int32_t similarity_thousandths(float similarity) {
  const float scaled = similarity * 1000.0f;
  if (std::isnan(scaled)) return 0;
  // Casting a float outside the int32 range is undefined, so the limits are tested first. The
  // bound is 2^31 because the largest int32, 2^31 - 1, has no exact float.
  if (scaled >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (scaled <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(scaled);
}

// The constructor is private, so std::make_shared could not reach it.
std::shared_ptr<VoiceLock> VoiceLock::create() { return std::shared_ptr<VoiceLock>(new VoiceLock()); }

Status VoiceLock::load_model(const std::filesystem::path& path) {
  // The model is read before the lock is taken or any state touched, so a failure leaves the old
  // one in use.
  auto embedder = Embedder::load(path);
  if (!embedder) return std::move(embedder).error();
  install_embedder(std::move(*embedder));
  return {};
}

void VoiceLock::install_embedder(Embedder embedder) {
  {
    std::lock_guard lock(mutex_);
    embedder_.reset();  // the previous model's plans go with it
    embedder_.emplace(std::move(embedder));
  }
  model_present_.store(true, std::memory_order_relaxed);
}

void VoiceLock::set_voiceprint(Voiceprint print) {
  const Thresholds derived = Thresholds::from_self_similarity(print.self_similarity_mean, print.self_similarity_std);
  // The environment has the last word: a derived 0.5 / 0.4 with ORVENA_VL_OPEN=0.6 becomes 0.6 /
  // 0.4.
  const Thresholds thresholds = Thresholds::with_env_overrides(derived.accept, derived.reject);
  ORVENA_INFO(kLogTarget, "Voice Lock : empreinte chargée", log::field("version", print.version),
              log::field("segments", print.segments), log::field("accept", thresholds.accept),
              log::field("reject", thresholds.reject));
  {
    std::lock_guard lock(mutex_);
    voiceprint_ = std::move(print);
    thresholds_ = thresholds;
  }
  // Release: a worker that sees the new generation (acquire) finds the new
  // print and thresholds.
  generation_.fetch_add(1, std::memory_order_release);
  // Drops a decision that was made against the former print.
  gate_->store_state(GateState::Unknown);
  enrolled_.store(true, std::memory_order_relaxed);
}

Expected<Voiceprint> VoiceLock::enroll_processed(std::span<const float> samples) {
  const std::vector<std::vector<float>> chunks = enrollment_chunks(samples);
  // Two chunks are the least that allow a leave-one-out comparison. This test precedes the model
  // check, so too little speech is reported even when no model is loaded.
  if (chunks.size() < 2) return Error("moins de 3 s de voix détectée — recommencez la calibration en parlant");

  std::vector<std::vector<float>> embeddings;
  {
    // Held through every chunk: the worker's own embedding waits for the
    // whole enrolment rather than interleaving with it.
    std::lock_guard lock(mutex_);
    if (!embedder_) return Error("speaker model not loaded");
    for (const auto& chunk : chunks) {
      auto embedding = embed_48k(*embedder_, chunk);
      if (!embedding) return std::move(embedding).error();
      embeddings.push_back(std::move(*embedding));
    }
  }

  std::optional<Voiceprint> print = Voiceprint::from_segments(embeddings);
  if (!print) return Error("empty enrollment");
  // Saved, such a print would come back as no print at the next start.
  if (!print->finite()) return Error("enrollment gave values that are not finite numbers");
  ORVENA_INFO(kLogTarget, "Voice Lock enrolled", log::field("segments", print->segments),
              log::field("self_sim", or_nan(print->self_similarity_mean)),
              log::field("self_sim_std", or_nan(print->self_similarity_std)));
  // Must stay outside the locked block above: set_voiceprint locks the same non-recursive mutex
  // and would deadlock. It receives a copy because the print is also returned.
  set_voiceprint(*print);
  return std::move(*print);
}

void VoiceLock::set_enabled(bool on) {
  if (on) {
    enabled_->store(true, std::memory_order_relaxed);
    return;
  }
  enabled_->store(false, std::memory_order_relaxed);
  generation_.fetch_add(1, std::memory_order_release);
  gate_->store_state(GateState::Unknown);
}

Thresholds VoiceLock::thresholds() const {
  std::lock_guard lock(mutex_);
  return thresholds_;
}

Expected<std::optional<Comparison>> VoiceLock::compare_with_voiceprint(std::span<const float> window_48k) {
  std::lock_guard lock(mutex_);
  // A missing model or print is an empty result, not an Error; an Error here means the embedding
  // failed.
  if (!embedder_ || !voiceprint_) return std::optional<Comparison>{};
  const Thresholds thresholds = thresholds_;
  auto embedding = embed_48k(*embedder_, window_48k);
  if (!embedding) return std::move(embedding).error();
  const std::vector<float>& print = voiceprint_->embedding;
  // If the lengths differ, the surplus values of the longer side are ignored.
  const size_t length = std::min(embedding->size(), print.size());
  float similarity = -0.0f;
  // A plain dot product with no division by the lengths, so it equals the cosine when both vectors
  // have unit length: {0.6, 0.8} with {1, 0} gives 0.6.
  for (size_t i = 0; i < length; ++i) similarity += (*embedding)[i] * print[i];
  return std::optional<Comparison>{Comparison{similarity, thresholds}};
}

void VoiceLock::publish_similarity(float similarity) {
  similarity_.store(similarity_thousandths(similarity), std::memory_order_relaxed);
}

}  // namespace orvena::voicelock
