#include "platform/audioserver/sound_server_microphone.h"

#include <utility>

#include "common/log.h"
#include "platform/audioserver/detail/microphone_publication.h"

namespace orvena::audioserver {
namespace {
constexpr const char* kTarget = "orvena::audioserver";
}  // namespace

SoundServerMicrophone::SoundServerMicrophone(SoundServerMicrophoneSettings settings) : settings_(std::move(settings)) {
  reconnector_ = std::make_unique<coreaudio::pulse::Reconnector>(
      "orvena-mic-back", coreaudio::pulse::Reconnector::Handlers{.lost = [this] { drop_publication(); },
                                                                  .attempt = [this] { return try_publish(); }});
}

Expected<std::unique_ptr<SoundServerMicrophone>> SoundServerMicrophone::publish(
    SoundServerMicrophoneSettings settings) {
  std::unique_ptr<SoundServerMicrophone> microphone(new SoundServerMicrophone(std::move(settings)));
  auto first = detail::MicrophonePublication::make(microphone->settings_,
                                                  [m = microphone.get()] { m->reconnector_->connection_lost(); });
  if (!first) return std::move(first).error();
  microphone->publication_ = std::move(*first);
  return microphone;
}

SoundServerMicrophone::~SoundServerMicrophone() {
  // No reconnection from now on, then the publication leaves the server.
  reconnector_.reset();
  std::lock_guard lock(mutex_);
  publication_.reset();
}

void SoundServerMicrophone::drop_publication() {
  ORVENA_WARN(kTarget, "Sound server gone: the virtual microphone waits for it to come back");
  std::unique_ptr<detail::MicrophonePublication> gone;
  {
    std::lock_guard lock(mutex_);
    gone = std::move(publication_);
  }
  // Outside the lock: ending it hands the driver devices back to their own clock.
  gone.reset();
}

bool SoundServerMicrophone::try_publish() {
  auto again = detail::MicrophonePublication::make(settings_, [this] { reconnector_->connection_lost(); });
  if (!again) {
    ORVENA_DEBUG(kTarget, "The virtual microphone cannot be published yet", log::field("error", again.error().chain()));
    return false;
  }
  std::lock_guard lock(mutex_);
  publication_ = std::move(*again);
  return true;
}

bool SoundServerMicrophone::published() const {
  std::lock_guard lock(mutex_);
  return publication_ != nullptr;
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
