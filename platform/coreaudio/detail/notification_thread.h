// The HAL's notification thread: delivers property-change notifications to
// listeners and runs tasks that providers schedule at host times. Removing a
// listener waits for its call in flight.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "common/thread.h"
#include "platform/coreaudio/audio_hardware.h"
#include "platform/coreaudio/host_time.h"

namespace orvena::coreaudio::detail {

class NotificationThread {
 public:
  NotificationThread();
  ~NotificationThread();
  NotificationThread(const NotificationThread&) = delete;
  NotificationThread& operator=(const NotificationThread&) = delete;

  OSStatus add_listener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                        AudioObjectPropertyListenerProc proc, void* client_data);
  OSStatus remove_listener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           AudioObjectPropertyListenerProc proc, void* client_data);
  std::size_t listener_count() const;

  void post(AudioObjectID object, std::span<const AudioObjectPropertyAddress> addresses);
  void schedule(std::uint64_t host_time_ns, std::function<void()> task);
  // Returns once everything due by now has been delivered.
  void flush();
  // Drops every scheduled task not yet run (their providers are going away)
  // and waits for one that is running.
  void discard_scheduled();

 private:
  struct Listener {
    std::uint64_t token;
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    AudioObjectPropertyListenerProc proc;
    void* client_data;
  };
  struct Item {
    std::uint64_t due_ns;
    std::uint64_t sequence;
    AudioObjectID object;
    std::vector<AudioObjectPropertyAddress> addresses;
    std::function<void()> task;
  };

  void run();
  void deliver(const Item& item);
  void publish_next_due_locked();
  std::size_t earliest_index_locked() const;
  bool on_this_thread() const;

  HostClock& clock_;
  TimedParty party_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;       // new items, stop
  std::condition_variable idle_;       // a call finished, the queue moved
  std::vector<Item> queue_;
  std::vector<Listener> listeners_;
  std::uint64_t next_sequence_ = 0;
  std::uint64_t next_token_ = 1;
  std::uint64_t in_flight_token_ = 0;  // the listener being called, 0 for none
  bool dispatching_ = false;
  bool stop_ = false;
  std::atomic<std::thread::id> thread_id_{};
  Thread thread_;
};

}  // namespace orvena::coreaudio::detail
