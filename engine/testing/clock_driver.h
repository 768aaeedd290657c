// Test support: moves the stepped host clock forward from a thread of its own
// while the test thread sits in a call that waits in real time (a recording
// or a playback that polls every 20 or 50 ms).
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/coreaudio/host_time.h"

namespace orvena::engine::testing {

class ClockDriver {
 public:
  // Every millisecond of real time, `step` of device time passes.
  explicit ClockDriver(std::chrono::nanoseconds step) : thread_([this, step] {
    while (!stop_.load(std::memory_order_acquire)) {
      coreaudio::HostClock::instance().advance(step);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }) {}
  ~ClockDriver() {
    stop_.store(true, std::memory_order_release);
    thread_.join();
  }
  ClockDriver(const ClockDriver&) = delete;
  ClockDriver& operator=(const ClockDriver&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace orvena::engine::testing
