// The Voice Lock controller, shared by the shell, the engine, the calibration
// run and the worker thread: the user's switch, the speaker model, the
// enrolled voiceprint with its thresholds, and the published decision that
// the real-time gate reads every frame.
//
//   auto voice_lock = VoiceLock::create();
//   if (auto loaded = voice_lock->load_model(model_path(dir)); !loaded) ...
//   if (auto print = Voiceprint::from_json(text)) voice_lock->set_voiceprint(*print);
//   auto worker = VoiceLock::spawn_worker(voice_lock, std::move(tap_consumer), running);
//   RtGate gate(std::move(tap_producer), voice_lock->enabled_cell(), voice_lock->gate_cell());
//
// `enabled` and the gate live in cells of their own so that the real-time
// gate holds only those and never touches the record or its lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/spsc_ring.h"
#include "common/thread.h"
#include "engine/voicelock/embedder.h"
#include "engine/voicelock/gate.h"
#include "engine/voicelock/thresholds.h"
#include "engine/voicelock/voiceprint.h"

namespace orvena::voicelock {

// One live embedding compared with the voiceprint, with the thresholds that
// were in force for it.
struct Comparison {
  float similarity = 0.0f;
  Thresholds thresholds;
};

class VoiceLock {
 public:
  static std::shared_ptr<VoiceLock> create();

  // Replaces the speaker model (and its plans). On error nothing changes.
  Status load_model(const std::filesystem::path& path);
  // What load_model does once the model is read: replaces the embedder and
  // marks the model present.
  void install_embedder(Embedder embedder);
  // Installs the print and the thresholds derived from it (after the
  // environment overrides); starts a new generation.
  void set_voiceprint(Voiceprint print);
  // Enrols the user from 48 kHz speech that went through the processing
  // chain; on success the print is installed and returned for the caller to
  // store. On error nothing changes.
  Expected<Voiceprint> enroll_processed(std::span<const float> samples);
  // Starts "orvena-voicelock", which drains `tap` until `running` is false.
  static Expected<Thread> spawn_worker(std::shared_ptr<VoiceLock> voice_lock, SpscConsumer<TapFrame> tap,
                                       std::shared_ptr<std::atomic<bool>> running);
  // Off also starts a new generation and opens the gate at once.
  void set_enabled(bool on);

  bool enabled() const { return enabled_->load(std::memory_order_relaxed); }
  bool model_present() const { return model_present_.load(std::memory_order_relaxed); }
  bool enrolled() const { return enrolled_.load(std::memory_order_relaxed); }
  // The last published similarity in thousandths.
  std::int32_t similarity() const { return similarity_.load(std::memory_order_relaxed); }
  // Acquire: pairs with the release increment, so the print and thresholds
  // of a generation are visible to whoever sees it.
  std::uint32_t generation() const { return generation_.load(std::memory_order_acquire); }
  Thresholds thresholds() const;

  std::shared_ptr<const std::atomic<bool>> enabled_cell() const { return enabled_; }
  std::shared_ptr<GateShared> gate_cell() const { return gate_; }

  // For the worker: embeds the window and compares it with the voiceprint
  // under the lock (waiting while an enrolment holds it). nullopt when the
  // model or the print is missing.
  Expected<std::optional<Comparison>> compare_with_voiceprint(std::span<const float> window_48k);
  void publish_similarity(float similarity);

 private:
  VoiceLock() = default;

  std::shared_ptr<std::atomic<bool>> enabled_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<GateShared> gate_ = std::make_shared<GateShared>();
  mutable std::mutex mutex_;  // guards the next three
  std::optional<Embedder> embedder_;
  std::optional<Voiceprint> voiceprint_;
  Thresholds thresholds_;
  // Changes whenever the print is replaced or Voice Lock is switched off, so
  // the worker drops what it computed for the previous inputs. Incremented
  // only after the print and thresholds are stored under the lock.
  std::atomic<std::uint32_t> generation_{0};
  std::atomic<bool> model_present_{false};
  std::atomic<bool> enrolled_{false};
  std::atomic<std::int32_t> similarity_{0};
};

// sim × 1000 truncated toward zero, saturating; not-a-number gives 0.
std::int32_t similarity_thousandths(float similarity);

}  // namespace orvena::voicelock
