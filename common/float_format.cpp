/*
 * Formats floats and doubles through one template, so each type gets the fewest digits that its
 * own precision needs.
 */
#include "common/float_format.h"

#include <charconv>
#include <cmath>

namespace orvena {
namespace {

template <class T>
std::string shortest(T value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  // "1" becomes "1.0", while "1e-07" already has an exponent and stays.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string format_shortest(float value) { return shortest(value); }
std::string format_shortest(double value) { return shortest(value); }

}  // namespace orvena
