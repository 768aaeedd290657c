#include "platform/coreaudio/pulse/reconnector.h"

#include <algorithm>
#include <utility>

#include "common/log.h"

namespace orvena::coreaudio::pulse {

Reconnector::Reconnector(std::string thread_name, Handlers handlers, std::chrono::milliseconds retry)
    : thread_name_(std::move(thread_name)), handlers_(std::move(handlers)), retry_(retry) {}

Reconnector::~Reconnector() { stop(); }

void Reconnector::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) (void)thread_.join();
}

void Reconnector::connection_lost() {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  lost_ = true;
  if (!thread_.joinable()) {
    auto thread = Thread::spawn(thread_name_, [this] { run(); });
    if (!thread) {
      ORVENA_WARN("orvena::pulse", "The sound server will not be reconnected",
                  log::field("error", thread.error().chain()));
      return;
    }
    thread_ = std::move(*thread);
  }
  wake_.notify_all();
}

void Reconnector::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return lost_ || stopping_; });
    if (stopping_) return;
    lost_ = false;
    lock.unlock();
    handlers_.lost();
    lock.lock();
    std::chrono::milliseconds wait = retry_;
    while (!stopping_) {
      if (wake_.wait_for(lock, wait, [this] { return stopping_; })) return;
      // A loss told before this attempt was of what the attempts replace
      // (an earlier attempt's connection failing as it went): only one told
      // from now on is of what this attempt brings back.
      lost_ = false;
      lock.unlock();
      const Attempt attempt = handlers_.attempt();
      lock.lock();
      if (attempt == Attempt::kBack) break;
      wait = attempt == Attempt::kRefused
                 ? std::min<std::chrono::milliseconds>(2 * wait, kLongestWait)
                 : retry_;
    }
  }
}

}  // namespace orvena::coreaudio::pulse
