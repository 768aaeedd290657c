/*
 * Turns live speech frames from the tap ring into a gate state that says whether the enrolled user
 * is speaking. Each turn of the thread loop first checks whether Voice Lock is usable and
 * unchanged, then gathers frames into a sliding window, and once an embedding is due compares the
 * window with the voiceprint and publishes the outcome. The generation number ties these steps
 * together: it is noted at the start of a turn and read again after the slow comparison, so a
 * result for outdated settings is dropped. Window, counters and local state are used by the
 * worker's thread without locks.
 */
#include "engine/voicelock/worker.h"

#include <chrono>
#include <thread>
#include <tuple>
#include <utility>

#include "common/log.h"
#include "engine/voicelock/voice_lock.h"

namespace orvena::voicelock {
namespace {

constexpr const char* kLogTarget = "orvena_engine::voicelock";
// While the ring is empty the stop flag is read once per sleep, so this also sets how long a stop
// may go unnoticed.
constexpr auto kIdleSleep = std::chrono::milliseconds(20);
// A single Foreign result never closes the gate.
constexpr std::uint32_t kForeignToClose = 2;

}  // namespace

// Both comparisons are false for NaN, which therefore falls through to Ambiguous. So does a
// similarity equal to reject, such as 0.35 with accept at 0.45.
VoiceLockDecision decide(float similarity, Thresholds thresholds) {
  if (similarity >= thresholds.accept) return VoiceLockDecision::Owner;
  if (similarity < thresholds.reject) return VoiceLockDecision::Foreign;
  return VoiceLockDecision::Ambiguous;
}

std::string_view decision_name(VoiceLockDecision decision) {
  switch (decision) {
    case VoiceLockDecision::Owner: return "Owner";
    case VoiceLockDecision::Foreign: return "Foreign";
    case VoiceLockDecision::Ambiguous: return "Ambiguous";
  }
  return "Ambiguous";
}

std::string_view gate_state_name(GateState state) {
  switch (state) {
    case GateState::Unknown: return "Unknown";
    case GateState::Owner: return "Owner";
    case GateState::Foreign: return "Foreign";
  }
  return "Unknown";
}

// last_generation_ is read through the member, as the parameter has been moved from by then. This
// relies on voice_lock_ being declared before it, and on a non-null pointer.
VoiceLockWorker::VoiceLockWorker(std::shared_ptr<VoiceLock> voice_lock, SpscConsumer<TapFrame> tap)
    : voice_lock_(std::move(voice_lock)), tap_(std::move(tap)), last_generation_(voice_lock_->generation()) {
  // A frame is appended before the oldest samples are erased, so the window briefly exceeds its
  // size by one frame; the reserve covers that without reallocating.
  window_.reserve(kWindowSamples + kFrameSamples);
}

// A turn ends after one embedding attempt even if frames are waiting, so the caller's stop flag
// and the activity check are consulted between slow comparisons.
bool VoiceLockWorker::run_once() {
  check_activity();
  if (!tap_.pop(frame_)) return false;
  do {
    if (take_frame(frame_)) {
      embed_and_decide();
      return true;
    }
  } while (tap_.pop(frame_));
  return true;
}

void VoiceLockWorker::check_activity() {
  active_ = voice_lock_->enabled() && voice_lock_->enrolled() && voice_lock_->model_present();
  const std::uint32_t generation = voice_lock_->generation();
  // The generation catches what active_ alone would miss: a switch off and on again between two
  // checks, or a new print while active.
  if (active_ == last_active_ && generation == last_generation_) return;
  reset_window();
  foreign_count_ = 0;
  local_state_ = GateState::Unknown;
  last_active_ = active_;
  last_generation_ = generation;
  voice_lock_->gate_cell()->store_state(GateState::Unknown);
}

void VoiceLockWorker::reset_window() {
  window_.clear();
  new_samples_ = 0;
  embedded_since_reset_ = false;
}

bool VoiceLockWorker::take_frame(const TapFrame& frame) {
  // Dropped frames have still been popped, so the ring keeps draining while Voice Lock is
  // inactive. Silence neither adds to the window nor clears it.
  if (!active_ || !frame.is_speech) return false;
  // A new segment starts a fresh window only once the old one was used;
  // short segments otherwise add up until the window first fills.
  if (current_segment_ != frame.segment) {
    if (embedded_since_reset_) reset_window();
    current_segment_ = frame.segment;
  }
  last_segment_ = frame.segment;
  window_.insert(window_.end(), frame.samples.begin(), frame.samples.end());
  if (window_.size() > kWindowSamples) {
    window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(window_.size() - kWindowSamples));
  }
  new_samples_ += kFrameSamples;
  // The first window since a reset is due as soon as it is full, later ones after 48000 new
  // samples: in one long segment that is at 72000, 120000 and 168000 samples.
  return window_.size() == kWindowSamples && (new_samples_ >= kEmbeddingSpacing || !embedded_since_reset_);
}

void VoiceLockWorker::embed_and_decide() {
  // The spacing restarts before the outcome is known, so a failed embedding is retried after
  // another second of speech, not on the next frame.
  new_samples_ = 0;
  embedded_since_reset_ = true;
  const std::uint32_t segment = last_segment_;

  auto comparison = voice_lock_->compare_with_voiceprint(window_);
  if (!comparison) {
    ORVENA_WARN(kLogTarget, "Voice Lock embedding failed: " + comparison.error().chain());
    return;
  }
  // Success without a value means there was nothing to compare; gate and count stay as they are.
  if (!*comparison) return;
  // The print was replaced or Voice Lock switched off meanwhile: the result
  // belongs to inputs that no longer hold. The next check resets.
  if (voice_lock_->generation() != last_generation_) return;

  const float similarity = (*comparison)->similarity;
  voice_lock_->publish_similarity(similarity);
  const VoiceLockDecision decision = decide(similarity, (*comparison)->thresholds);
  GateShared& gate = *voice_lock_->gate_cell();
  switch (decision) {
    case VoiceLockDecision::Owner:
      foreign_count_ = 0;
      local_state_ = GateState::Owner;
      gate.decided_segment.store(segment, std::memory_order_relaxed);
      break;
    case VoiceLockDecision::Foreign:
      ++foreign_count_;
      // The count is cleared by an Owner result or a reset, not by an Ambiguous one, so Foreign,
      // Ambiguous, Foreign closes the gate. After a single Foreign the previous state stands.
      if (foreign_count_ >= kForeignToClose) local_state_ = GateState::Foreign;
      gate.decided_segment.store(segment, std::memory_order_relaxed);
      break;
    case VoiceLockDecision::Ambiguous:
      break;
  }
  gate.store_state(local_state_);
  ORVENA_DEBUG(kLogTarget, "Voice Lock", log::field("sim", similarity),
               log::field("decision", decision_name(decision)), log::field("state", gate_state_name(local_state_)),
               log::field("segment", segment));
}

void voicelock_worker_main(std::shared_ptr<VoiceLock> voice_lock, SpscConsumer<TapFrame> tap,
                           std::shared_ptr<std::atomic<bool>> running) {
  VoiceLockWorker worker(std::move(voice_lock), std::move(tap));
  // Relaxed order is enough because the flag only asks the loop to stop and no other data is read
  // on the strength of it.
  while (running->load(std::memory_order_relaxed)) {
    // sleep_for resumes the remaining time after a signal.
    if (!worker.run_once()) std::this_thread::sleep_for(kIdleSleep);
  }
  ORVENA_INFO(kLogTarget, "Voice Lock worker stopped");
}

Expected<Thread> VoiceLock::spawn_worker(std::shared_ptr<VoiceLock> voice_lock, SpscConsumer<TapFrame> tap,
                                         std::shared_ptr<std::atomic<bool>> running) {
  // The body owns its ring end and references; they are released when the
  // thread ends, not when the handle is joined.
  auto state = std::make_shared<std::tuple<std::shared_ptr<VoiceLock>, SpscConsumer<TapFrame>,
                                           std::shared_ptr<std::atomic<bool>>>>(
      std::move(voice_lock), std::move(tap), std::move(running));
  // The shared pointer keeps the lambda copyable whatever the tuple holds. The body moves the
  // contents into its own locals and drops the tuple, so they are released when the body returns
  // even if the callable lives on.
  return Thread::spawn("orvena-voicelock", [state]() mutable {
    auto [lock, consumer, flag] = std::move(*state);
    state.reset();
    voicelock_worker_main(std::move(lock), std::move(consumer), std::move(flag));
  });
}

}  // namespace orvena::voicelock
