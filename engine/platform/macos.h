// The engine's direct CoreAudio helpers (no stream layer): device ids and
// names, the microphone's connection class for the call-quality report, the
// input that carries what is played into a loop-back output, and making a
// named input the system default. Log target orvena_engine::platform::macos.
//
//   Transport t = input_transport("AirPods Pro");    // Transport::Bluetooth
//   transport_name(t);                                // "bluetooth"
//   auto mic = virtual_mic_for("ORVENA Output");      // "ORVENA Microphone"
//   if (auto done = set_default_input(mic); !done) show(done.error().message());
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orvena::engine {

// Every device id of the system object's device list; empty on any failure.
std::vector<std::uint32_t> audio_device_ids();

// The device's name; none when it cannot be read or needs more than 255 bytes.
std::optional<std::string> audio_device_name(std::uint32_t id);

// True when the device has at least one input stream.
bool has_input_streams(std::uint32_t id);

enum class Transport : std::uint8_t { Builtin = 0, Usb = 1, Bluetooth = 2, Virtual = 3, Other = 4, Unknown = 5 };

// "builtin", "usb", "bluetooth", "virtual", "other", "unknown".
std::string_view transport_name(Transport transport);

// The transport CoreAudio reports for the first input device named exactly
// `name`, else the name rules.
Transport input_transport(std::string_view name);

// Keyword rules on the name alone; never Other.
Transport transport_from_name(std::string_view name);

// The input device name paired with the loop-back output `output_name`.
std::string virtual_mic_for(std::string_view output_name);

// Makes the first input device named exactly `name` the system default input.
// Errors: "Entrée « {} » introuvable", or
// "CoreAudio a refusé le changement de micro par défaut (code {})".
Status set_default_input(std::string_view name);

}  // namespace orvena::engine
