/*
 * Checks the repair of whole strings against a table of input and expected output, then encodes
 * single code points and decodes them again. The table covers the first and last values of the
 * valid ranges and the forms just outside them.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

namespace orvena {
namespace {

// Some literals are split, as in "\xA9" "e", because a hex escape would otherwise swallow the
// following letter.
TEST(Utf8, LossyRepairTable) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Micro USB", "Micro USB"},
      {"Entr\xC3\xA9" "e", "Entr\xC3\xA9" "e"},
      {"bad\xFF" "byte", "bad\xEF\xBF\xBD" "byte"},
      {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},  // a truncated sequence: each byte replaced
      {"\xF0\x9F\x8E\xA4", "\xF0\x9F\x8E\xA4"},
      // The edges of the valid ranges pass unchanged.
      {"\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80"},
      {"\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", "\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"},  // U+D7FF U+E000 U+FFFF
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},              // U+10000 U+10FFFF
      // Overlong forms, surrogates and values past U+10FFFF: each byte replaced.
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC1\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE0\x9F\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x8F\xBF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a\xED\xBF\xBF" "b", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF7\xBF\xBF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF8\x88\x80\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out) << in;
}

TEST(Utf8, DecodeAndAppendRoundTrip) {
  // One code point for each encoded length from 1 to 4 bytes; 0x1F3A4 becomes F0 9F 8E A4.
  for (long code : {0x41L, 0xE9L, 0x20ACL, 0x1F3A4L}) {
    std::string text;
    append_utf8(code, text);
    const Utf8Sequence sequence = decode_utf8(text, 0);
    EXPECT_EQ(sequence.code_point, code);
    // The decoder must consume exactly the bytes that were appended.
    EXPECT_EQ(sequence.length, text.size());
  }
}

}  // namespace
}  // namespace orvena
