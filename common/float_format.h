// Shortest decimal text that reads back to the same value ("0.1", "1.0",
// "1e-7"), as JSON files and log fields write single-precision numbers.
#pragma once

#include <string>

namespace orvena {

// Whole numbers keep a ".0" so the text still reads as a float; non-finite
// values give "NaN", "inf" and "-inf" (JSON writers put null instead).
std::string format_shortest(float value);
std::string format_shortest(double value);

}  // namespace orvena
