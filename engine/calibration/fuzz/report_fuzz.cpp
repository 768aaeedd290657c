// libFuzzer target: any text as calibration.json. A report that reads writes
// back (pretty and compact) as text that reads again to the same report.
// Seeds: engine/calibration/fuzz/corpus.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/testing/fuzz_check.h"
#include "engine/calibration/report_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvena::engine::calibration;
  auto report = parse_calibration_report(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!report) return 0;
  const std::string pretty = report_to_pretty_json(*report);
  for (const std::string& text : {pretty, report_to_compact_json(*report)}) {
    auto again = parse_calibration_report(text);
    ORVENA_FUZZ_CHECK(again.has_value());
    ORVENA_FUZZ_CHECK(report_to_pretty_json(*again) == pretty);
  }
  (void)report_to_event_json(*report).dump();
  return 0;
}
