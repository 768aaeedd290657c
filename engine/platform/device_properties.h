// Device ids and names read straight from CoreAudio, without the stream
// layer. Neither fails: a failure is the empty list or no name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvena::engine::platform {

// Every device id of the system object's device list.
std::vector<std::uint32_t> audio_device_ids();

// The device's name; none when it cannot be read or needs more than 255 bytes.
std::optional<std::string> audio_device_name(std::uint32_t id);

// True when the device has at least one input stream.
bool has_input_streams(std::uint32_t id);

}  // namespace orvena::engine::platform
