// CoreAudio devices: enumeration, the system defaults, names and the
// supported and default configurations of a device.
//
//   auto ids = Devices::create();                       // every device id, in the system's order
//   std::optional<Device> mic = default_input_device();  // is_default true
//   auto name = mic->name();
//   auto config = default_config(*mic, kAudioObjectPropertyScopeInput);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "audio-io/errors.h"
#include "audio-io/result.h"
#include "audio-io/stream_config.h"
#include "platform/coreaudio/core_audio_types.h"

namespace orvena::audio_io {

struct Device {
  AudioDeviceID audio_device_id = kAudioObjectUnknown;
  // True only for a device obtained as the system default; it selects the
  // default output unit for render streams and means no device-lost listener.
  bool is_default = false;

  Result<std::string, DeviceNameError> name() const;
  bool operator==(const Device&) const = default;
};

struct Devices {
  std::vector<AudioDeviceID> ids;
  // Every device id of the system, in the order CoreAudio lists them.
  static Result<Devices, DevicesError> create();
};

std::optional<Device> default_input_device();
std::optional<Device> default_output_device();

// One range per nominal-rate pair of the device in `scope` ('inpt' or 'outp').
Result<std::vector<SupportedStreamConfigRange>, SupportedStreamConfigsError> supported_configs(
    const Device& device, AudioObjectPropertyScope scope);
Result<SupportedStreamConfig, DefaultStreamConfigError> default_config(const Device& device,
                                                                      AudioObjectPropertyScope scope);

// Float64 to u32, clamped to 0..4294967295 and truncated.
std::uint32_t clamp_to_u32(Float64 value);

}  // namespace orvena::audio_io
