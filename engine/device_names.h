// The one device-name classification the whole engine shares: a name that
// contains a loop-back keyword (in any letter case) belongs to a virtual device.
#pragma once

#include <string>
#include <string_view>

namespace orvena::engine {

// True when the lower-cased name contains "cable", "blackhole", "virtual",
// "virtuel", "vb-audio" or "orvena", anywhere, without regard to word
// boundaries.
bool is_virtual_name(std::string_view name);

// True for the program's own loop-back devices ("ORVENA Output", "ORVENA
// Microphone"): their lower-cased name contains "orvena".
bool is_own_device_name(std::string_view name);

// Unicode lower-case mapping of UTF-8 text (invalid bytes kept as they are).
std::string to_lower_unicode(std::string_view text);

}  // namespace orvena::engine
