// The engine's direct device helpers: the microphone's transport class for
// the call report, the input that carries a loop-back output, device ids and
// names read without the stream layer, and switching the system default input.
//
//   Transport t = input_transport("MacBook Pro Microphone");   // Transport::Builtin
//   auto mic = virtual_mic_for("ORVENA Output");                // "ORVENA Microphone"
//   if (auto set = set_default_input(mic); !set) show(set.error().message());
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orvena::engine {

enum class Transport : std::uint8_t { Builtin = 0, Usb = 1, Bluetooth = 2, Virtual = 3, Other = 4, Unknown = 5 };

// "builtin", "usb", "bluetooth", "virtual", "other", "unknown".
std::string_view transport_name(Transport transport);

// Every device id of the system; empty on any failure.
std::vector<std::uint32_t> audio_device_ids();
// The device's name; none on any failure (a name of 256 bytes or more too).
std::optional<std::string> audio_device_name(std::uint32_t id);

// The transport the system reports for the input device of that exact name,
// falling back to the name rules.
Transport input_transport(std::string_view name);
// Keywords in the name; never Other.
Transport transport_from_name(std::string_view name);

// The input device that carries what is played into the named output.
std::string virtual_mic_for(const std::string& output_name);

// Makes the input device of exactly that name the system default input.
Status set_default_input(const std::string& name);

}  // namespace orvena::engine
