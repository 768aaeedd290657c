// The JSON forms of a calibration report. One member layout, three
// renderings:
//   - the "report" of the final progress event: a generic `Json` value whose
//     members come out in alphabetical order and whose single-precision
//     numbers are widened to double (0.08 → 0.07999999821186066);
//   - calibration.json: declaration order, two-space indentation, each float
//     in its shortest round-trip form (0.08);
//   - the compact reply: the same without whitespace.
// Non-finite numbers are written as null everywhere.
//
//   write_file_atomically(path, report_to_pretty_json(report));
//   auto again = parse_calibration_report(text);   // Expected<CalibrationReport>
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "engine/calibration/types.h"

namespace orvena::engine::calibration {

// "Low", "Medium", "High", "Auto" (any other byte reads as Auto).
std::string_view strength_name(Strength strength);
// "Close", "Medium", "Far".
std::string_view distance_name(Distance distance);

// The report as a generic value for event payloads.
Json report_to_event_json(const CalibrationReport& report);

// calibration.json's text: no line break after the closing brace.
std::string report_to_pretty_json(const CalibrationReport& report);
std::string report_to_compact_json(const CalibrationReport& report);

// Reads a report written by either writer (or by an earlier version that
// wrote the same members). Members may come in any order and unknown ones are
// skipped; a missing or repeated member, a wrong type, an unknown enumeration
// name or trailing text is an error. null stands for NaN in the numeric
// measurement members, since that is how a non-finite value was written.
Expected<CalibrationReport> parse_calibration_report(std::string_view text);

}  // namespace orvena::engine::calibration
