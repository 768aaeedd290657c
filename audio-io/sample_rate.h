// Changing a device's nominal sample rate and waiting for the device to confirm it.
#pragma once

#include <cstdint>

#include "audio-io/errors.h"
#include "audio-io/result.h"
#include "platform/coreaudio/core_audio_types.h"

namespace orvena::audio_io {

// Returns at once when the device runs at `rate` already. Otherwise only an
// exact single-rate entry of the device is accepted (a continuous range
// never is); the change is then requested and the call waits at most 1
// second, from the start of the wait, for the device to report the new rate.
Result<void, BuildStreamError> set_sample_rate(AudioDeviceID device_id, std::uint32_t rate);

}  // namespace orvena::audio_io
