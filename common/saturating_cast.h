// Float to integer conversions that never invoke undefined behaviour:
// truncation toward zero, values beyond the target's range clamp to its
// limits, NaN gives 0.
//
//   saturating_cast<int16_t>(40000.0f) == 32767
//   saturating_cast<uint32_t>(std::nanf("")) == 0
#pragma once

#include <cmath>
#include <concepts>
#include <limits>

namespace orvena {

template <std::integral To, std::floating_point From>
constexpr To saturating_cast(From value) {
  if (std::isnan(value)) return 0;
  // Compare in long double, where both limits of every 64-bit type are exact.
  const long double v = value;
  if (v <= static_cast<long double>(std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
  if (v >= static_cast<long double>(std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
  return static_cast<To>(value);
}

// Nearest integer, halves away from zero (2.5 → 3, −2.5 → −3), saturating.
template <std::integral To, std::floating_point From>
To round_saturating(From value) {
  return saturating_cast<To>(std::round(value));
}

}  // namespace orvena
