// The loop-back keyword test on device names that the transport rules
// start with, and the lower-casing they share.
#pragma once

#include <string>
#include <string_view>

namespace orvena::engine::platform::detail {

// Lower-cases ASCII and the Latin letters with a one-to-one lower-case form
// (enough for the keyword lists, which are ASCII or Latin: "intégré").
std::string to_lower(std::string_view name);

// True when the lower-cased name contains "cable", "blackhole", "virtual",
// "vb-audio" or "orvena".
bool is_virtual_name(std::string_view name);

}  // namespace orvena::engine::platform::detail
