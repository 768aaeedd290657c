#include "engine/calibration/run_clock.h"

#include <thread>

namespace orvena::engine::calibration {
namespace {

class SystemRunClock final : public RunClock {
 public:
  std::chrono::nanoseconds monotonic_now() override {
    return std::chrono::steady_clock::now().time_since_epoch();
  }
  // sleep_for restarts nanosleep after a signal for the time that remains.
  void sleep_for(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
  std::chrono::system_clock::time_point wall_now() override { return std::chrono::system_clock::now(); }
};

}  // namespace

std::shared_ptr<RunClock> system_run_clock() {
  static const auto clock = std::make_shared<SystemRunClock>();
  return clock;
}

}  // namespace orvena::engine::calibration
