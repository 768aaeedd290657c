#include "common/deferred_call.h"

#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <mutex>
#include <utility>
#include <vector>

#include "common/thread.h"

namespace orvena {

struct DeferredCall::Entry {
  std::function<void()> work;
  // Set by raise_rt, taken by the runner: pairs the raise's writes with the work.
  std::atomic<bool> pending{false};
};

namespace {

// The one thread that does every deferred call's work. It lives as long as
// the process: calls may be raised while static objects are torn down.
class Runner {
 public:
  static Runner& instance() {
    static Runner* runner = new Runner();
    return *runner;
  }

  void add(DeferredCall::Entry* entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
  }
  // Waits for a call of this entry that runs: the runner holds the mutex
  // while it works.
  void remove(DeferredCall::Entry* entry) {
    std::lock_guard lock(mutex_);
    std::erase(entries_, entry);
  }
  void wake() noexcept { sem_post(&wake_); }

 private:
  Runner() {
    sem_init(&wake_, 0, 0);
    auto thread = Thread::spawn("orvena-deferred", [this] { run(); });
    assert(thread && "cannot start the deferred calls' thread");
    thread_ = std::move(*thread);
  }

  [[noreturn]] void run() {
    for (;;) {
      while (sem_wait(&wake_) != 0) {
      }
      std::lock_guard lock(mutex_);
      for (DeferredCall::Entry* entry : entries_) {
        if (entry->pending.exchange(false, std::memory_order_acq_rel)) entry->work();
      }
    }
  }

  sem_t wake_;
  std::mutex mutex_;
  std::vector<DeferredCall::Entry*> entries_;
  Thread thread_;
};

}  // namespace

DeferredCall::DeferredCall(std::function<void()> work) : entry_(std::make_unique<Entry>()) {
  entry_->work = std::move(work);
  Runner::instance().add(entry_.get());
}

DeferredCall::~DeferredCall() { Runner::instance().remove(entry_.get()); }

void DeferredCall::raise_rt() noexcept {
  // One wake per run of raises: the runner takes the flag before it works,
  // so a raise during the work wakes it again.
  if (!entry_->pending.exchange(true, std::memory_order_acq_rel)) Runner::instance().wake();
}

}  // namespace orvena
