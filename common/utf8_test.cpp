#include "common/utf8.h"

#include <gtest/gtest.h>

namespace orvena {
namespace {

TEST(Utf8, LossyRepairTable) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Micro USB", "Micro USB"},
      {"Entr\xC3\xA9" "e", "Entr\xC3\xA9" "e"},
      {"bad\xFF" "byte", "bad\xEF\xBF\xBD" "byte"},
      {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},  // a truncated sequence: each byte replaced
      {"\xF0\x9F\x8E\xA4", "\xF0\x9F\x8E\xA4"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out) << in;
}

TEST(Utf8, DecodeAndAppendRoundTrip) {
  for (long code : {0x41L, 0xE9L, 0x20ACL, 0x1F3A4L}) {
    std::string text;
    append_utf8(code, text);
    const Utf8Sequence sequence = decode_utf8(text, 0);
    EXPECT_EQ(sequence.code_point, code);
    EXPECT_EQ(sequence.length, text.size());
  }
}

}  // namespace
}  // namespace orvena
