/*
 * Switches a device to a nominal sample rate and blocks until the device itself reports it. A
 * property listener, registered before the change is requested, reads the rate on each
 * notification and sends the result through a channel to the waiting caller. The caller skips
 * results that are not the wanted rate until one matches, the host-clock deadline passes or the
 * sender is gone. The listener is removed on each way out.
 */
#include "audio-io/sample_rate.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <variant>

#include "audio-io/audio_unit_setup.h"
#include "audio-io/property_listener.h"
#include "audio-io/detail/properties.h"
#include "audio-io/device.h"
#include "platform/coreaudio/audio_hardware.h"
#include "platform/coreaudio/host_time.h"

namespace orvena::audio_io {
namespace {

constexpr std::chrono::seconds kRateChangeBudget{1};

// A one-way channel of listener results: the rate read, or the failing status.
class RateChannel {
 public:
  using Message = std::variant<Float64, OSStatus>;
  enum class Received { kMessage, kTimeout, kDisconnected };

  void send(Message message) {
    // Stamped before taking the lock, so time spent waiting for the mutex cannot make a punctual
    // message look late.
    const std::uint64_t sent_ns = coreaudio::HostClock::instance().now_ns();
    {
      std::lock_guard lock(mutex_);
      queue_.push_back({message, sent_ns});
    }
    ready_.notify_all();
  }
  void disconnect() {
    {
      std::lock_guard lock(mutex_);
      disconnected_ = true;
    }
    ready_.notify_all();
  }
  // Waits until a message arrives, the sender is gone or the host clock
  // reaches `deadline_ns`. A message sent by the deadline is received even
  // when the receiver wakes later; one sent after it counts as the timeout.
  Received receive_until(std::uint64_t deadline_ns, Message* out) {
    std::unique_lock lock(mutex_);
    coreaudio::HostClock::instance().wait_until(lock, ready_, deadline_ns,
                                                [this] { return !queue_.empty() || disconnected_; });
    // Judged by the time of sending, not of waking: with a deadline at 1.0 s, a message sent at
    // 0.9 s is still received at 1.1 s.
    if (!queue_.empty() && queue_.front().sent_ns <= deadline_ns) {
      *out = queue_.front().message;
      queue_.pop_front();
      return Received::kMessage;
    }
    // A message still queued here was sent too late, so it counts as a timeout even if the sender
    // has gone since.
    if (disconnected_ && queue_.empty()) return Received::kDisconnected;
    return Received::kTimeout;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  struct Sent {
    Message message;
    std::uint64_t sent_ns;
  };
  std::deque<Sent> queue_;
  bool disconnected_ = false;
};

// The sender end held by the listener: dropping the listener closes the channel.
struct RateSender {
  explicit RateSender(std::shared_ptr<RateChannel> c) : channel(std::move(c)) {}
  RateSender(const RateSender&) = delete;
  RateSender& operator=(const RateSender&) = delete;
  ~RateSender() { channel->disconnect(); }
  std::shared_ptr<RateChannel> channel;
};

Result<Float64, OSStatus> read_nominal_rate(AudioDeviceID device_id) {
  const AudioObjectPropertyAddress address{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  return detail::read_value<Float64>(device_id, address);
}

}  // namespace

Result<void, BuildStreamError> set_sample_rate(AudioDeviceID device_id, std::uint32_t rate) {
  auto current = read_nominal_rate(device_id);
  if (!current) return build_error_from_status(current.error());
  // The device is left alone when it already runs at the rate: no listener, no request, no wait.
  if (clamp_to_u32(*current) == rate) return {};

  const AudioObjectPropertyAddress available{kAudioDevicePropertyAvailableNominalSampleRates,
                                             kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  auto ranges = detail::read_list<AudioValueRange>(device_id, available);
  if (!ranges) return build_error_from_status(ranges.error());
  // Only exact single-rate entries match: a continuous range never does.
  auto match = std::find_if(ranges->begin(), ranges->end(), [rate](const AudioValueRange& range) {
    // Both ends must equal the rate: 44100 to 44100 matches 44100, but 8000 to 192000 does not.
    return clamp_to_u32(range.mMinimum) == rate && clamp_to_u32(range.mMaximum) == rate;
  });
  if (match == ranges->end()) return BuildStreamError::stream_config_not_supported();

  auto channel = std::make_shared<RateChannel>();
  const AudioObjectPropertyAddress nominal{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  auto sender = std::make_shared<RateSender>(channel);
  // Registered before the rate is set, so a change confirmed immediately is not missed. The
  // closure reads the rate afresh because the notification does not carry it.
  auto listener = PropertyListener::create(device_id, nominal, [device_id, sender] {
    auto now = read_nominal_rate(device_id);
    sender->channel->send(now ? RateChannel::Message(*now) : RateChannel::Message(now.error()));
  });
  // Leaves the closure as the only holder of the sender. With this reference kept, freeing the
  // closure would not disconnect the channel and the wait could not notice.
  sender.reset();
  if (!listener) return build_error_from_status(listener.error());

  // The device's own listed value is written, not the rounded integer asked for.
  const Float64 wanted = match->mMinimum;
  if (const OSStatus status = AudioObjectSetPropertyData(device_id, &nominal, 0, nullptr, sizeof wanted, &wanted);
      status != noErr) {
    return build_error_from_status(status);
  }

  // One fixed deadline for the whole wait: unrelated notifications must not
  // shorten the time a slow but valid change has to arrive.
  auto& clock = coreaudio::HostClock::instance();
  const std::uint64_t deadline =
      clock.now_ns() + static_cast<std::uint64_t>(std::chrono::nanoseconds(kRateChangeBudget).count());
  std::optional<BuildStreamError> failure;
  for (;;) {
    RateChannel::Message message;
    const RateChannel::Received received = channel->receive_until(deadline, &message);
    if (received == RateChannel::Received::kTimeout) {
      failure = BuildStreamError::backend_specific("timeout waiting for sample rate update for device");
      break;
    }
    if (received == RateChannel::Received::kDisconnected) {
      failure = BuildStreamError::backend_specific("sample rate listener channel disconnected unexpectedly");
      break;
    }
    // A failed read or an old rate is not an answer: the loop goes on waiting against the same
    // deadline.
    if (const Float64* reported = std::get_if<Float64>(&message); reported != nullptr && *reported == static_cast<Float64>(rate)) {
      break;
    }
  }
  // Removed explicitly because the destructor would discard the status. A wait that failed takes
  // precedence over a removal that failed.
  const OSStatus removed = (*listener)->remove();
  listener->reset();
  if (failure) return *failure;
  if (removed != noErr) return build_error_from_status(removed);
  return {};
}

}  // namespace orvena::audio_io
