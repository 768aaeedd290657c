// The engine's device preferences and input channel mode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvena::engine {

// How a multi-channel capture is reduced to mono.
struct ChannelMode {
  enum class Kind { Average, Single };
  Kind kind = Kind::Average;
  std::uint16_t channel = 0;  // used by Single

  static ChannelMode average() { return {}; }
  static ChannelMode single(std::uint16_t channel) { return {Kind::Single, channel}; }
  bool operator==(const ChannelMode&) const = default;
};

// Log form: "Average", "Single(3)".
std::string to_string(ChannelMode mode);

struct EngineSettings {
  std::optional<std::string> input_device;   // none: the system default input
  std::optional<std::string> output_device;  // none: the virtual cable
  ChannelMode channel_mode;
  bool enabled = true;          // initial value of the engine's enabled flag
  std::uint8_t strength = 3;    // initial strength (3 = Auto)
};

}  // namespace orvena::engine
