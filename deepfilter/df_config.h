// Reading the model configuration ("config.ini") and the two derived factors
// of the runner: the feature smoothing factor and the attenuation factor.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "deepfilter/ini_document.h"

namespace orvena::deepfilter {

// A section that must be there ("Missing section [df] in model config").
Expected<const IniSection*> require_section(const IniDocument& config, std::string_view name);

// Unsigned decimal integer: an optional '+', then digits only, fitting a
// machine word. Empty text, a sign alone, '-', a decimal point or any other
// character is an error naming the key.
Expected<std::size_t> parse_unsigned(std::string_view text, std::string_view key);
// Decimal floating-point number (also "inf" and "NaN"), optional sign, no blanks;
// a value beyond the f32 range is an error.
Expected<float> parse_f32(std::string_view text, std::string_view key);

// The key read from `section` (named `section_name` in errors), parsed.
Expected<std::size_t> read_unsigned(const IniSection& section, std::string_view section_name, std::string_view key);
Expected<float> read_f32(const IniSection& section, std::string_view section_name, std::string_view key);
// `key` from `primary` when it has it, else from `fallback`; a malformed value
// in `primary` is an error even when `fallback` holds a good one.
Expected<std::size_t> read_unsigned_with_fallback(const IniSection& primary, std::string_view primary_name,
                                                  const IniSection& fallback, std::string_view fallback_name,
                                                  std::string_view key);

// exp(−hop/sr/tau) rounded to the fewest decimals (3 or more) that keep it
// below 1: tau 1 at 48 kHz / 480 gives 0.99, tau 20 gives 0.9995. A tau that is
// not a positive finite number, or one whose factor needs more than nine
// decimals to stay below 1, is an error (the search would never end).
Expected<float> alpha_from_norm_tau(std::size_t sr, std::size_t hop_size, float tau);

// The linear gain with which the noisy signal is mixed back for an
// attenuation limit of |limit_db|: nullopt from 100 dB up (no limit), 1.0
// below 0.01 dB (no reduction at all), else 10^(−|limit|/20).
std::optional<float> attenuation_factor(float limit_db);

}  // namespace orvena::deepfilter
