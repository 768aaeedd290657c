// libFuzzer target: any bytes as a driver bundle's Info.plist. A version
// found is text of the file, valid UTF-8, without white space around it;
// and trimming never reads past the text, whatever its bytes.
// Seeds: app/driver/fuzz/corpus.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/driver/driver_bundle.h"
#include "common/testing/fuzz_check.h"
#include "common/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvena::app::driver;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string_view trimmed = trim_unicode_white_space(text);
  ORVENA_FUZZ_CHECK(trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size());

  const auto version = bundle_version_in(text);
  if (!version) return 0;
  ORVENA_FUZZ_CHECK(text.find(*version) != std::string_view::npos);
  ORVENA_FUZZ_CHECK(orvena::utf8_lossy(*version) == *version);
  ORVENA_FUZZ_CHECK(trim_unicode_white_space(*version) == *version);
  return 0;
}
