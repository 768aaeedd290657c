// The Voice Lock worker ("orvena-voicelock"): drains the tap ring, keeps the
// newest 1.5 s of live speech, embeds it once the window is full and then
// after every further second of speech, compares it with the voiceprint and
// publishes the gate state through the Voice Lock's atomics. All the slow
// work (decimation, filterbank, network) happens here, never on the
// pipeline thread.
//
//   VoiceLockWorker worker(voice_lock, std::move(tap));
//   while (running) if (!worker.run_once()) sleep 20 ms;   // voicelock_worker_main
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/spsc_ring.h"
#include "engine/voicelock/gate.h"
#include "engine/voicelock/thresholds.h"

namespace orvena::voicelock {

class VoiceLock;

inline constexpr size_t kWindowSamples = 72000;       // 1.5 s at 48 kHz
inline constexpr size_t kEmbeddingSpacing = 48000;    // a decision every further 1.0 s

enum class VoiceLockDecision : std::uint8_t { Owner = 0, Foreign = 1, Ambiguous = 2 };

// Owner at or above accept, else Foreign below reject, else (not-a-number
// included) Ambiguous: with accept below reject, Owner wins.
VoiceLockDecision decide(float similarity, Thresholds thresholds);
std::string_view decision_name(VoiceLockDecision decision);
std::string_view gate_state_name(GateState state);

class VoiceLockWorker {
 public:
  VoiceLockWorker(std::shared_ptr<VoiceLock> voice_lock, SpscConsumer<TapFrame> tap);

  // One turn of the loop after the running check: the activity check, then
  // frames until the ring is empty or an embedding was attempted. False when
  // the ring was empty from the start, and the thread should sleep.
  bool run_once();

 private:
  void check_activity();
  // True when the frame completed a window that is due for an embedding.
  bool take_frame(const TapFrame& frame);
  void embed_and_decide();
  void reset_window();

  std::shared_ptr<VoiceLock> voice_lock_;
  SpscConsumer<TapFrame> tap_;
  TapFrame frame_;
  std::vector<float> window_;
  std::optional<std::uint32_t> current_segment_;
  size_t new_samples_ = 0;
  std::uint32_t last_segment_ = 0;
  bool embedded_since_reset_ = false;
  std::uint32_t foreign_count_ = 0;
  GateState local_state_ = GateState::Unknown;
  bool active_ = false;
  bool last_active_ = false;
  std::uint32_t last_generation_ = 0;
};

// The thread body: runs the worker until `running` is false at the top of
// the loop, sleeping 20 ms whenever the ring is empty.
void voicelock_worker_main(std::shared_ptr<VoiceLock> voice_lock, SpscConsumer<TapFrame> tap,
                           std::shared_ptr<std::atomic<bool>> running);

}  // namespace orvena::voicelock
