// Counts the changes of the system's device list: a device plugged in or
// out, a sound server's devices going with it and coming back. Whoever waits
// for devices (the supervisor during an outage) compares two readings
// instead of waiting out a back-off.
//
//   auto watch = DeviceListWatch::start();
//   std::uint64_t seen = watch ? (*watch)->changes() : 0;
//   ...
//   if ((*watch)->changes() != seen) try_again_now();
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "audio-io/property_listener.h"
#include "common/error.h"

namespace orvena::engine {

class DeviceListWatch {
 public:
  static Expected<std::unique_ptr<DeviceListWatch>> start();
  DeviceListWatch(const DeviceListWatch&) = delete;
  DeviceListWatch& operator=(const DeviceListWatch&) = delete;

  // Any thread.
  std::uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

 private:
  DeviceListWatch() = default;

  // Bumped on the audio notification thread; release pairs with changes().
  std::atomic<std::uint64_t> changes_{0};
  std::unique_ptr<audio_io::PropertyListener> listener_;
};

}  // namespace orvena::engine
