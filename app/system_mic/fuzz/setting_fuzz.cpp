// libFuzzer target: any bytes as system_mic.json. The setting is on only for
// a JSON object whose "enabled" is true.
// Seeds: app/system_mic/fuzz/corpus.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/system_mic/system_mic.h"
#include "common/testing/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvena::app;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (system_mic_enabled_in(text)) {
    const auto json = orvena::parse_json(text, "system_mic.json");
    ORVENA_FUZZ_CHECK(json && json->is_object() && json->at("enabled") == true);
  }
  return 0;
}
