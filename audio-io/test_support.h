// Test support: a stepped host clock and a fresh simulated device set per test.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "platform/coreaudio/audio_hardware.h"
#include "platform/coreaudio/host_time.h"
#include "platform/coreaudio/sim/simulated_system.h"

namespace orvena::audio_io::testing {

namespace sim = coreaudio::sim;

inline std::shared_ptr<sim::SimulatedSystem> install_stepped(const sim::SimulatedSystemConfig& config) {
  coreaudio::HostClock::instance().use_stepped();
  coreaudio::HostClock::instance().set_timebase(1, 1);
  coreaudio::HostClock::instance().fail_timebase_info(KERN_SUCCESS);
  return sim::install_simulated_system(config);
}

inline void advance(std::chrono::nanoseconds duration) { coreaudio::HostClock::instance().advance(duration); }

}  // namespace orvena::audio_io::testing
