/*
 * Turns text or enrolment statistics into the accept and reject thresholds. Environment values
 * pass a strict grammar check before conversion, and one that fails it leaves the caller's number
 * in place. The other route derives accept from the mean and spread of self-similarity, with
 * reject 0.1 below it.
 */
#include "engine/voicelock/thresholds.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace orvena::voicelock {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values other than EOF, hence the casts to
           // unsigned char.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns `at` unchanged when no digit is there, which is how the caller detects an empty run.
size_t skip_digits(std::string_view text, size_t at) {
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  return at;
}

// [+-]? (digits (. digits?)? | . digits) ([eE] [+-]? digits)?  or inf/infinity/nan.
bool is_decimal_number(std::string_view text) {
  size_t at = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  const std::string_view rest = text.substr(at);
  if (equals_ignoring_case(rest, "inf") || equals_ignoring_case(rest, "infinity") ||
      equals_ignoring_case(rest, "nan")) {
    return true;
  }
  const size_t integer_end = skip_digits(text, at);
  bool has_digits = integer_end > at;
  at = integer_end;
  if (at < text.size() && text[at] == '.') {
    const size_t fraction_end = skip_digits(text, at + 1);
    // Digits on one side of the point are enough: "5." and ".5" pass, "." does not.
    has_digits = has_digits || fraction_end > at + 1;
    at = fraction_end;
  }
  if (!has_digits) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    const size_t exponent_end = skip_digits(text, at);
    // An exponent without digits, such as "1e" or "1e+", rejects the whole text.
    if (exponent_end == at) return false;
    at = exponent_end;
  }
  // Leftover characters fail, so "0.5 " and "0x10" are rejected although strtof would read a
  // number from both.
  return at == text.size();
}

void override_from_env(const char* name, float& value) {
  if (const std::optional<float> parsed = parse_decimal_float(std::getenv(name))) value = *parsed;
}

}  // namespace

std::optional<float> parse_decimal_float(const char* text) {
  if (text == nullptr || !is_decimal_number(text)) return std::nullopt;
  // The grammar is checked above; strtof (C locale: the program never sets
  // one) does the correctly rounded conversion, overflowing to infinity.
  return std::strtof(text, nullptr);
}

Thresholds Thresholds::with_env_overrides(float accept, float reject) {
  Thresholds result{accept, reject};
  override_from_env("ORVENA_VL_OPEN", result.accept);
  override_from_env("ORVENA_VL_CLOSE", result.reject);
  return result;
}

// With mean 0.8 and deviation 0.05, the margin is max(0.1, 0.2) = 0.2, giving accept 0.6 and
// reject 0.5. A deviation of 0.15 widens the margin to 0.3. Accept stays within 0.4 to 0.7, and a
// mean that is not finite keeps 0.45.
Thresholds Thresholds::from_self_similarity(std::optional<float> mean, std::optional<float> std_dev) {
  if (!mean || !std_dev) return Thresholds{};
  float accept = 0.45f;
  if (std::isfinite(*mean)) {
    const float spread = *std_dev > 0.0f ? *std_dev : 0.0f;  // negative or NaN counts as 0
    const float margin = std::max(2.0f * spread, 0.2f);
    accept = std::min(0.7f, std::max(0.4f, *mean - margin));
  }
  return Thresholds{accept, accept - 0.1f};
}

}  // namespace orvena::voicelock
