// The two similarity thresholds of Voice Lock: at or above `accept` the
// enrolled speaker is talking; below `reject` (and below `accept`) someone
// else is. In between the worker keeps its previous state.
#pragma once

#include <optional>

namespace orvena::voicelock {

struct Thresholds {
  float accept = 0.45f;
  float reject = 0.35f;

  // (accept, reject) after ORVENA_VL_OPEN and ORVENA_VL_CLOSE: a variable that
  // holds exactly a decimal number replaces accept (OPEN) or reject (CLOSE);
  // anything else leaves the value. No range or order check: these are
  // tuning knobs for whoever sets them.
  static Thresholds with_env_overrides(float accept, float reject);

  // Derived from a voiceprint's self-similarity: a consistent enrolment gets
  // a high accept threshold, a scattered one a lower one. Without both
  // values (a one-chunk or legacy print) the defaults 0.45 / 0.35 apply.
  // Environment overrides are not applied here.
  static Thresholds from_self_similarity(std::optional<float> mean, std::optional<float> std_dev);
};

// The decimal number `text` holds, or nullopt when it holds anything else
// (blanks, hexadecimal, trailing characters). Accepts what a standard float
// reader accepts: an optional sign, digits with an optional point and
// exponent, "inf", "infinity" and "nan" in any letter case.
std::optional<float> parse_decimal_float(const char* text);

}  // namespace orvena::voicelock
