/*
 * Turns configuration text into checked numbers and derives two factors from numbers. The read
 * functions look a key up in a section and hand its text to the matching parser, so absent and
 * malformed values both come back as errors that name the key. The factor functions work on plain
 * numbers and do not touch the configuration.
 */
#include "deepfilter/df_config.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "common/float_format.h"

namespace orvena::deepfilter {
namespace {

Error missing_key(std::string_view section, std::string_view key) {
  return Error("Missing key " + std::string(key) + " in section [" + std::string(section) + "] of model config");
}

}  // namespace

Expected<const IniSection*> require_section(const IniDocument& config, std::string_view name) {
  const IniSection* section = config.section(name);
  if (section == nullptr) return Error("Missing section [" + std::string(name) + "] in model config");
  return section;
}

Expected<std::size_t> parse_unsigned(std::string_view text, std::string_view key) {
  const std::string quoted = "\"" + std::string(text) + "\"";
  std::string_view digits = text;
  // Only one plus is removed, so "++5" still fails at the second. The error messages quote the
  // text as it was given.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return Error("Invalid integer " + quoted + " for " + std::string(key) + ": no digits");
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
  if (ec == std::errc::result_out_of_range) {
    return Error("Invalid integer " + quoted + " for " + std::string(key) + ": too large");
  }
  // from_chars stops at the first character it cannot use without reporting an error, so "5.0" is
  // caught only by comparing end.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return Error("Invalid integer " + quoted + " for " + std::string(key) + ": invalid digit");
  }
  return value;
}

Expected<float> parse_f32(std::string_view text, std::string_view key) {
  std::string_view number = text;
  // from_chars takes a leading '-' but not a '+'.
  if (!number.empty() && number.front() == '+' && (number.size() < 2 || number[1] != '-')) number.remove_prefix(1);
  float value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size() || number.empty()) {
    return Error("Invalid number \"" + std::string(text) + "\" for " + std::string(key));
  }
  return value;
}

Expected<std::size_t> read_unsigned(const IniSection& section, std::string_view section_name, std::string_view key) {
  const std::string* text = section.get(key);
  if (text == nullptr) return missing_key(section_name, key);
  return parse_unsigned(*text, key);
}

Expected<float> read_f32(const IniSection& section, std::string_view section_name, std::string_view key) {
  const std::string* text = section.get(key);
  if (text == nullptr) return missing_key(section_name, key);
  return parse_f32(*text, key);
}

Expected<std::size_t> read_unsigned_with_fallback(const IniSection& primary, std::string_view primary_name,
                                                  const IniSection& fallback, std::string_view fallback_name,
                                                  std::string_view key) {
  // Presence alone decides, not whether the value parses. When both sections lack the key, the
  // error names the fallback section.
  if (primary.get(key) != nullptr) return read_unsigned(primary, primary_name, key);
  return read_unsigned(fallback, fallback_name, key);
}

Expected<float> alpha_from_norm_tau(std::size_t sr, std::size_t hop_size, float tau) {
  const float a = std::exp((-static_cast<float>(hop_size) / static_cast<float>(sr)) / tau);
  // The negated comparisons also catch NaN. The test on a refuses a large finite tau, such as 1e9
  // at 48000 and 480, whose factor is exactly 1 in f32.
  if (!(tau > 0.0f) || !std::isfinite(tau) || !(a < 1.0f)) {
    return Error("norm_tau must be a positive finite number of seconds, got " + format_shortest(tau));
  }
  // 64 bits are needed because the last loop step multiplies the scale to 10^10. With tau 20, a is
  // about 0.9995001: three decimals round it to 1, four give 0.9995, which is returned.
  std::int64_t scale = 1000;
  for (int decimals = 3; decimals <= 9; ++decimals, scale *= 10) {
    const auto p = static_cast<float>(scale);
    const float rounded = std::round(a * p) / p;
    if (rounded < 1.0f) return rounded;
  }
  return Error("norm_tau " + format_shortest(tau) + " gives a smoothing factor too close to 1");
}

std::optional<float> attenuation_factor(float limit_db) {
  // The sign is ignored, so -12 and 12 both give about 0.251. Exactly 100 means no limit, while
  // exactly 0.01 is still computed.
  const float a = std::fabs(limit_db);
  if (a >= 100.0f) return std::nullopt;
  if (a < 0.01f) return 1.0f;
  return std::pow(10.0f, a / -20.0f);
}

}  // namespace orvena::deepfilter
