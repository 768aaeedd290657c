// libFuzzer target: any bytes as the public key setting, and as Base64. The
// Base64 reader is strict: what it accepts is exactly what the writer gives
// for the decoded bytes (no white space, no other alphabet, no loose padding).
// Seeds: platform/desktop/updater/fuzz/corpus/minisign_key.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/testing/fuzz_check.h"
#include "platform/desktop/updater/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvena::desktop::updater;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto decoded = decode_base64(text)) {
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(decoded->data()), decoded->size());
    ORVENA_FUZZ_CHECK(encode_base64(bytes) == text);
  }
  (void)decode_public_key(text);
  return 0;
}
