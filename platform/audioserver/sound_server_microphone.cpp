#include "platform/audioserver/sound_server_microphone.h"

#include <chrono>
#include <thread>
#include <utility>

#include "common/log.h"
#include "platform/audioserver/detail/microphone_publication.h"

namespace orvena::audioserver {
namespace {

constexpr const char* kTarget = "orvena::audioserver";
// Refusals in a row after which the next one is a warning: a second or two
// of them can be a server still setting itself up.
constexpr int kRefusalsBeforeWarning = 3;
// How long recorders wait on the default microphone for the feed's first
// audio in a new publication; a feed that stays silent longer (the engine
// stopped) has nothing better to give them.
constexpr std::chrono::milliseconds kSoundingBound{500};

using namespace std::chrono_literals;

using Attempt = coreaudio::pulse::Reconnector::Attempt;
using detail::PublicationLoss;

}  // namespace

SoundServerMicrophone::SoundServerMicrophone(SoundServerMicrophoneSettings settings)
    : settings_(std::move(settings)),
      reconnector_("orvena-mic-back", {.lost = [this] { drop_publication(); }, .attempt = [this] { return try_publish(); }}) {}

Expected<std::unique_ptr<SoundServerMicrophone>> SoundServerMicrophone::publish(
    SoundServerMicrophoneSettings settings) {
  std::unique_ptr<SoundServerMicrophone> microphone(new SoundServerMicrophone(std::move(settings)));
  const std::optional<detail::PublishFailure> failure = microphone->make_publication();
  if (!failure) return microphone;
  // Nothing to publish is not for trying again.
  if (*failure == detail::PublishFailure::kNoDevice) return *microphone->last_error();
  microphone->reconnector_.connection_lost();
  return microphone;
}

SoundServerMicrophone::~SoundServerMicrophone() {
  // No attempt or drop from now on, and a loss told meanwhile (the server
  // going as the program quits) finds the reconnection stopped. The
  // publication leaves the server outside the lock: its loop threads may be
  // telling a loss, which takes no lock of ours.
  reconnector_.stop();
  std::unique_ptr<detail::MicrophonePublication> last;
  {
    std::lock_guard lock(mutex_);
    last = std::move(publication_);
  }
  last.reset();
}

void SoundServerMicrophone::loss_told(std::uint64_t generation, PublicationLoss loss) {
  if (settings_.loss_told) settings_.loss_told();
  if (generation != generation_.load(std::memory_order_acquire)) return;
  removed_.store(loss == PublicationLoss::kRemoved, std::memory_order_release);
  reconnector_.connection_lost();
}

void SoundServerMicrophone::drop_publication() {
  std::unique_ptr<detail::MicrophonePublication> gone;
  {
    std::lock_guard lock(mutex_);
    gone = std::move(publication_);
  }
  if (!gone) return;
  // Recorders are brought back onto the next publication only by the same
  // start of the server: another one's numbers name other streams.
  const bool removed = removed_.load(std::memory_order_acquire) && gone->connected();
  recorders_ = removed ? gone->watch().recorders() : std::vector<std::uint32_t>();
  recorders_cookie_ = gone->watch().server_cookie();
  if (removed) {
    ORVENA_WARN(kTarget, "The virtual microphone was taken out of the sound server: it is published again",
                log::field("recorders", recorders_.size()));
  } else {
    ORVENA_WARN(kTarget, "Sound server gone: the virtual microphone waits for it to come back");
  }
  // Outside the lock: ending it hands the driver devices back to their own clock.
  gone.reset();
  if (settings_.changed) settings_.changed(false);
}

Attempt SoundServerMicrophone::try_publish() {
  const std::optional<detail::PublishFailure> failure = make_publication();
  if (!failure) {
    if (settings_.changed) settings_.changed(true);
    return Attempt::kBack;
  }
  return *failure == detail::PublishFailure::kServerAway ? Attempt::kServerAway : Attempt::kRefused;
}

// publish() or the reconnecting thread. The publication's loss handler takes
// no lock of ours.
std::optional<detail::PublishFailure> SoundServerMicrophone::make_publication() {
  const std::uint64_t generation = generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
  detail::PublishFailure failure{};
  auto made = detail::MicrophonePublication::make(
      settings_, [this, generation](PublicationLoss loss) { loss_told(generation, loss); }, failure);
  if (!made) {
    refusals_ = failure == detail::PublishFailure::kServerAway ? 0 : refusals_ + 1;
    if (refusals_ == kRefusalsBeforeWarning) {
      ORVENA_WARN(kTarget, "The sound server keeps refusing the virtual microphone; trying again less often",
                  log::field("error", made.error().chain()));
    } else {
      ORVENA_DEBUG(kTarget, "The virtual microphone cannot be published yet", log::field("error", made.error().chain()));
    }
    std::lock_guard lock(mutex_);
    last_error_ = std::move(made).error();
    return failure;
  }
  refusals_ = 0;
  if (!recorders_.empty() && (*made)->watch().server_cookie() == recorders_cookie_) {
    // Moved at once, a call would hear the new source's silence until the
    // feed's first audio reaches it: it stays on the default microphone
    // until then.
    const auto bound = std::chrono::steady_clock::now() + kSoundingBound;
    while (!(*made)->sounding() && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(5ms);
    (void)(*made)->watch().bring_back(recorders_);
  }
  recorders_.clear();
  std::lock_guard lock(mutex_);
  last_error_.reset();
  publication_ = std::move(*made);
  return std::nullopt;
}

bool SoundServerMicrophone::published() const {
  std::lock_guard lock(mutex_);
  return publication_ != nullptr;
}

std::optional<Error> SoundServerMicrophone::last_error() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

UInt32 SoundServerMicrophone::cycle_frames() const {
  std::lock_guard lock(mutex_);
  return publication_ ? publication_->cycle_frames() : 0;
}

bool SoundServerMicrophone::reused() const {
  std::lock_guard lock(mutex_);
  return publication_ && publication_->reused();
}

AudioDeviceIOSlips SoundServerMicrophone::slips() const {
  std::lock_guard lock(mutex_);
  return publication_ ? publication_->slips() : AudioDeviceIOSlips{};
}

}  // namespace orvena::audioserver
