// The connection class of the microphone, reported in the call-quality
// summary: from the device's CoreAudio transport type when the device can be
// found by name, else from keywords in its name.
//
//   Transport t = input_transport("AirPods Pro");   // Transport::Bluetooth
//   transport_name(t);                               // "bluetooth"
#pragma once

#include <cstdint>
#include <string_view>

namespace orvena::engine::platform {

enum class Transport : std::uint8_t { Builtin = 0, Usb = 1, Bluetooth = 2, Virtual = 3, Other = 4, Unknown = 5 };

// "builtin", "usb", "bluetooth", "virtual", "other", "unknown".
std::string_view transport_name(Transport transport);

// The transport of the first input device named exactly `name`.
Transport input_transport(std::string_view name);

// Keyword rules on the name alone; never Other.
Transport transport_from_name(std::string_view name);

}  // namespace orvena::engine::platform
