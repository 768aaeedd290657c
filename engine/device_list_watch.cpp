/*
 * Registers a listener on the system audio object and turns each device-list notification into one
 * increment of an atomic counter.
 */
#include "engine/device_list_watch.h"

#include <string>

namespace orvena::engine {

Expected<std::unique_ptr<DeviceListWatch>> DeviceListWatch::start() {
  std::unique_ptr<DeviceListWatch> watch(new DeviceListWatch());
  // The captured pointer survives moves of the unique_ptr, since the counter lives on the heap;
  // listener_ is declared after changes_ and so is destroyed first.
  auto listener = audio_io::PropertyListener::create(
      kAudioObjectSystemObject,
      {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain},
      [counter = &watch->changes_] { counter->fetch_add(1, std::memory_order_release); });
  if (!listener) {
    return Error("Cannot follow the device list (status " + std::to_string(listener.error()) + ")");
  }
  watch->listener_ = std::move(*listener);
  return watch;
}

}  // namespace orvena::engine
