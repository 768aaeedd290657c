// What the devices of a running pipeline lost or made up on their side of
// the streams (kAudioDevicePropertyIOSlips: a sound server's gaps, the
// loop-back's, the published feed's), added into the pipeline's metrics from
// the moment the streams start, as the devices announce it.
//
//   DeviceSlipWatch watch(metrics, {input.audio_device_id, output.audio_device_id});
//   ...   // metrics->device_* follow the devices
//   // leaving scope stops listening
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "engine/metrics.h"
#include "platform/coreaudio/core_audio_types.h"

namespace orvena::engine {

class DeviceSlipWatch {
 public:
  DeviceSlipWatch(std::shared_ptr<AtomicMetrics> metrics, std::vector<AudioObjectID> devices);
  // Stops listening; waits for a notification in flight.
  ~DeviceSlipWatch();
  DeviceSlipWatch(const DeviceSlipWatch&) = delete;
  DeviceSlipWatch& operator=(const DeviceSlipWatch&) = delete;

 private:
  struct Watched {
    AudioObjectID device;
    AudioDeviceIOSlips counted;  // what is already in the metrics (or was there at the start)
  };
  // The notification thread: adds what the device counted since the last look.
  static OSStatus on_change(AudioObjectID device, UInt32 count, const AudioObjectPropertyAddress* addresses,
                            void* self);
  void take(AudioObjectID device);

  std::shared_ptr<AtomicMetrics> metrics_;
  std::mutex mutex_;
  std::vector<Watched> devices_;
};

}  // namespace orvena::engine
