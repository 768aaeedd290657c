/*
 * Keeps the last-seen slip counters of each watched device and adds the difference to the shared
 * metrics whenever a device announces a change. The constructor takes the baseline and registers
 * the listener, on_change hands the notification to take(), and the mutex guards the list between
 * the two.
 */
#include "engine/device_slips.h"

#include <optional>
#include <utility>

#include "platform/coreaudio/audio_hardware.h"
#include "platform/coreaudio/io_slips.h"

namespace orvena::engine {
namespace {

constexpr AudioObjectPropertyAddress kSlips{kAudioDevicePropertyIOSlips, kAudioObjectPropertyScopeGlobal,
                                            kAudioObjectPropertyElementMain};

// Devices that do not count their slips have none to report.
std::optional<AudioDeviceIOSlips> read_slips(AudioObjectID device) {
  AudioDeviceIOSlips slips{};
  UInt32 size = sizeof slips;
  // A reply of another size is refused too, since it would not fill the struct as expected.
  if (AudioObjectGetPropertyData(device, &kSlips, 0, nullptr, &size, &slips) != kAudioHardwareNoError ||
      size != sizeof slips) {
    return std::nullopt;
  }
  return slips;
}

}  // namespace

DeviceSlipWatch::DeviceSlipWatch(std::shared_ptr<AtomicMetrics> metrics, std::vector<AudioObjectID> devices)
    : metrics_(std::move(metrics)) {
  for (AudioObjectID device : devices) {
    if (device == kAudioObjectUnknown) continue;
    const auto start = read_slips(device);
    if (!start) continue;
    {
      // The baseline goes in before the listener is added, so the first notification already finds
      // its entry. The lock is needed because an earlier device may notify while the list still
      // grows.
      std::lock_guard lock(mutex_);
      devices_.push_back({device, *start});
    }
    (void)AudioObjectAddPropertyListener(device, &kSlips, &DeviceSlipWatch::on_change, this);
  }
}

DeviceSlipWatch::~DeviceSlipWatch() {
  for (const Watched& watched : devices_) {
    (void)AudioObjectRemovePropertyListener(watched.device, &kSlips, &DeviceSlipWatch::on_change, this);
  }
}

OSStatus DeviceSlipWatch::on_change(AudioObjectID device, UInt32, const AudioObjectPropertyAddress*, void* self) {
  static_cast<DeviceSlipWatch*>(self)->take(device);
  return kAudioHardwareNoError;
}

void DeviceSlipWatch::take(AudioObjectID device) {
  const auto now = read_slips(device);
  if (!now) return;
  std::lock_guard lock(mutex_);
  for (Watched& watched : devices_) {
    if (watched.device != device) continue;
    // Only the growth is added: with 5 glitches counted so far and 8 now, 3 go into the metrics
    // and the next reading starts from 8.
    const AudioDeviceIOSlips added = *now - watched.counted;
    watched.counted = *now;
    constexpr auto relaxed = std::memory_order_relaxed;
    metrics_->device_glitches.fetch_add(added.mGlitches, relaxed);
    metrics_->inserted_frames.fetch_add(added.mInsertedFrames, relaxed);
    metrics_->lost_frames.fetch_add(added.mLostFrames, relaxed);
  }
}

}  // namespace orvena::engine
