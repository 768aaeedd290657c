/*
 * One thread works through a queue that holds both property changes and timed tasks, taking the
 * item with the earliest due time first. post() and schedule() add items under mutex_, publish the
 * new earliest time to the host clock and signal wake_; run() picks the item up and drops the lock
 * before calling out. Callers that must wait for a call to end sleep on idle_, which run() and
 * deliver() signal as calls finish. Those waits are skipped on the notification thread itself, so
 * callbacks can call back into the class.
 */
#include "platform/coreaudio/detail/notification_thread.h"

#include <algorithm>
#include <cassert>
#include <thread>

namespace orvena::coreaudio::detail {
namespace {

// A wildcard on either side matches, field by field, so a listener on any scope hears a change to
// one scope, and a change posted with a wildcard selector reaches listeners of single selectors.
bool matches(const AudioObjectPropertyAddress& listened, const AudioObjectPropertyAddress& changed) {
  const bool selector = listened.mSelector == kAudioObjectPropertySelectorWildcard ||
                        changed.mSelector == kAudioObjectPropertySelectorWildcard ||
                        listened.mSelector == changed.mSelector;
  const bool scope = listened.mScope == kAudioObjectPropertyScopeWildcard ||
                     changed.mScope == kAudioObjectPropertyScopeWildcard || listened.mScope == changed.mScope;
  const bool element = listened.mElement == kAudioObjectPropertyElementWildcard ||
                       changed.mElement == kAudioObjectPropertyElementWildcard ||
                       listened.mElement == changed.mElement;
  return selector && scope && element;
}

// Removal compares exactly: a listener added with a wildcard is removed only by passing the same
// wildcard, not by an address it would match.
bool same_address(const AudioObjectPropertyAddress& a, const AudioObjectPropertyAddress& b) {
  return a.mSelector == b.mSelector && a.mScope == b.mScope && a.mElement == b.mElement;
}

}  // namespace

NotificationThread::NotificationThread() : clock_(HostClock::instance()) {
  // The party is registered before the thread starts, because run() waits on the clock as a party
  // from its first pass.
  clock_.add_party(party_);
  auto thread = Thread::spawn("orvena-ca-notify", [this] { run(); });
  assert(thread && "cannot start the audio notification thread");
  thread_ = std::move(*thread);
}

NotificationThread::~NotificationThread() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  (void)thread_.join();
  // Only after the join, since run() may be waiting on the clock as this party until it returns.
  // Items still queued at that point are dropped without being run.
  clock_.remove_party(party_);
}

bool NotificationThread::on_this_thread() const { return std::this_thread::get_id() == thread_id_.load(std::memory_order_acquire); }

OSStatus NotificationThread::add_listener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                          AudioObjectPropertyListenerProc proc, void* client_data) {
  if (proc == nullptr) return kAudio_ParamError;
  std::lock_guard lock(mutex_);
  // Adding the same listener twice makes two entries with their own tokens; both are called, and
  // each needs its own removal.
  listeners_.push_back({next_token_++, object, address, proc, client_data});
  return kAudioHardwareNoError;
}

OSStatus NotificationThread::remove_listener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             AudioObjectPropertyListenerProc proc, void* client_data) {
  std::unique_lock lock(mutex_);
  auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& l) {
    return l.object == object && same_address(l.address, address) && l.proc == proc && l.client_data == client_data;
  });
  if (it == listeners_.end()) return kAudioHardwareUnknownPropertyError;
  const std::uint64_t token = it->token;
  // Erasing first stops later calls; the wait below covers a call already under way, so afterwards
  // the caller can free client_data.
  listeners_.erase(it);
  // A listener removing itself from inside its own call must not wait for itself.
  if (!on_this_thread()) idle_.wait(lock, [&] { return in_flight_token_ != token; });
  return kAudioHardwareNoError;
}

std::size_t NotificationThread::listener_count() const {
  std::lock_guard lock(mutex_);
  return listeners_.size();
}

void NotificationThread::post(AudioObjectID object, std::span<const AudioObjectPropertyAddress> addresses) {
  {
    std::lock_guard lock(mutex_);
    // Due at the current time, so it queues behind items already overdue. The addresses are
    // copied, and the caller's span need not outlive this call.
    queue_.push_back({clock_.now_ns(), next_sequence_++, object, {addresses.begin(), addresses.end()}, {}});
    publish_next_due_locked();
  }
  wake_.notify_all();
}

void NotificationThread::schedule(std::uint64_t host_time_ns, std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({host_time_ns, next_sequence_++, kAudioObjectUnknown, {}, std::move(task)});
    publish_next_due_locked();
  }
  wake_.notify_all();
}

void NotificationThread::flush() {
  // Waiting here on the notification thread would deadlock, as dispatching_ stays true until the
  // current callback returns.
  if (on_this_thread()) return;
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] {
    const std::uint64_t now = clock_.now_ns();
    const bool due_left = std::any_of(queue_.begin(), queue_.end(), [now](const Item& i) { return i.due_ns <= now; });
    return !dispatching_ && !due_left;
  });
}

void NotificationThread::discard_scheduled() {
  std::unique_lock lock(mutex_);
  // Only items with a task go; queued property changes stay and are still delivered.
  std::erase_if(queue_, [](const Item& item) { return static_cast<bool>(item.task); });
  publish_next_due_locked();
  if (!on_this_thread()) idle_.wait(lock, [&] { return !dispatching_; });
}

// The queue is unsorted, so this scans it all; equal due times fall back to posting order. With
// (due 200, sequence 4), (100, 7) and (100, 5) the result is index 2. An empty queue gives
// queue_.size(), which callers must test before indexing.
std::size_t NotificationThread::earliest_index_locked() const {
  std::size_t best = queue_.size();
  for (std::size_t i = 0; i < queue_.size(); ++i) {
    if (best == queue_.size() || queue_[i].due_ns < queue_[best].due_ns ||
        (queue_[i].due_ns == queue_[best].due_ns && queue_[i].sequence < queue_[best].sequence)) {
      best = i;
    }
  }
  return best;
}

void NotificationThread::publish_next_due_locked() {
  const std::size_t index = earliest_index_locked();
  const std::uint64_t due = index == queue_.size() ? TimedParty::kNothingDue : queue_[index].due_ns;
  // While a delivery runs the party stays due, so a stepped advance() waits for it.
  if (!dispatching_) party_.next_due_ns.store(due, std::memory_order_release);
  clock_.party_changed();
}

void NotificationThread::run() {
  thread_id_.store(std::this_thread::get_id(), std::memory_order_release);
  std::unique_lock lock(mutex_);
  for (;;) {
    const std::size_t index = earliest_index_locked();
    const std::uint64_t deadline = index == queue_.size() ? TimedParty::kNothingDue : queue_[index].due_ns;
    // Wakes for stop, for a due item, or for one earlier than the deadline being slept on. If the
    // wait is for 500 and a task for 300 arrives at 100, the predicate holds, the check below
    // finds nothing due, and the loop sleeps again until 300.
    clock_.wait_until(lock, wake_, deadline, [&] {
      if (stop_) return true;
      const std::size_t first = earliest_index_locked();
      return first != queue_.size() && (queue_[first].due_ns <= clock_.now_ns() || queue_[first].due_ns < deadline);
    }, /*party=*/true);
    if (stop_) return;
    const std::size_t first = earliest_index_locked();
    if (first == queue_.size() || queue_[first].due_ns > clock_.now_ns()) continue;
    Item item = std::move(queue_[first]);
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(first));
    // Set before unlocking, so flush() and discard_scheduled() see the item as unfinished although
    // it has left the queue.
    dispatching_ = true;
    lock.unlock();
    if (item.task) {
      item.task();
    } else {
      deliver(item);
    }
    lock.lock();
    dispatching_ = false;
    // Must follow the clearing of dispatching_, or the store is skipped and the party keeps its
    // old due time.
    publish_next_due_locked();
    idle_.notify_all();
  }
}

// Collects tokens rather than iterators, because the lock is released around each call and
// listeners_ may change meanwhile. Listeners added during the delivery are not called for this
// item.
void NotificationThread::deliver(const Item& item) {
  std::vector<std::uint64_t> tokens;
  {
    std::lock_guard lock(mutex_);
    for (const Listener& l : listeners_) {
      if (l.object != item.object) continue;
      if (std::any_of(item.addresses.begin(), item.addresses.end(),
                      [&](const AudioObjectPropertyAddress& a) { return matches(l.address, a); })) {
        tokens.push_back(l.token);
      }
    }
  }
  for (std::uint64_t token : tokens) {
    AudioObjectPropertyListenerProc proc = nullptr;
    void* client_data = nullptr;
    {
      std::lock_guard lock(mutex_);
      // Skip listeners removed since they were collected.
      auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& l) { return l.token == token; });
      if (it == listeners_.end()) continue;
      proc = it->proc;
      client_data = it->client_data;
      // Set under the same lock as the lookup, so remove_listener() either erases the entry before
      // it is found or sees the token and waits.
      in_flight_token_ = token;
    }
    // Called without the lock, so the listener may add or remove listeners. It gets the item's
    // full address list, including addresses it did not match.
    proc(item.object, static_cast<UInt32>(item.addresses.size()), item.addresses.data(), client_data);
    {
      std::lock_guard lock(mutex_);
      in_flight_token_ = 0;
    }
    idle_.notify_all();
  }
}

}  // namespace orvena::coreaudio::detail
