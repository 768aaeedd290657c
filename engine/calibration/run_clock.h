// The clocks a calibration run reads and the sleep between its checks, behind
// an interface so that tests step time instead of waiting for it.
#pragma once

#include <chrono>
#include <memory>

namespace orvena::engine::calibration {

class RunClock {
 public:
  virtual ~RunClock() = default;
  // Monotonic time since an arbitrary origin.
  virtual std::chrono::nanoseconds monotonic_now() = 0;
  // Sleeps the whole duration (an interrupted sleep resumes for the rest).
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
  virtual std::chrono::system_clock::time_point wall_now() = 0;
};

// The steady clock, the system clock and a real sleep.
std::shared_ptr<RunClock> system_run_clock();

}  // namespace orvena::engine::calibration
