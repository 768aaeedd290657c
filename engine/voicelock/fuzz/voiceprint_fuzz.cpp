// libFuzzer target: any text as voiceprint.json. A print that reads holds only
// finite numbers, and what it writes reads back as the same print.
// Seeds: engine/voicelock/fuzz/corpus.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/testing/fuzz_check.h"
#include "engine/voicelock/voiceprint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using orvena::voicelock::Voiceprint;
  const auto print = Voiceprint::from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!print) return 0;
  ORVENA_FUZZ_CHECK(print->finite());
  ORVENA_FUZZ_CHECK(Voiceprint::from_json(print->to_json()) == print);
  return 0;
}
