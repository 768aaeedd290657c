/*
 * Checks and prints byte strings that may not be UTF-8. Both public functions step through the
 * bytes with utf8_sequence(), which gives the length to advance by, or 0 for a bad byte.
 * is_valid_utf8() stops at the first 0, while debug_form() escapes that byte and goes on.
 */
#include "deepfilter/detail/text.h"

#include <cstdint>
#include <cstdio>

namespace orvena::deepfilter::detail {
namespace {

// Length of the valid UTF-8 sequence that starts at `at`, or 0 when the byte
// there does not start one (overlong forms, surrogates and values past
// U+10FFFF are invalid). `code` receives the decoded value.
std::size_t utf8_sequence(std::string_view bytes, std::size_t at, char32_t& code) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) {
    code = lead;
    return 1;
  }
  std::size_t length = 0;
  // The smallest value that needs this many bytes. The bytes C0 AF decode to 0x2F, below 0x80, and
  // so are refused as overlong.
  char32_t min = 0;
  if ((lead & 0xe0) == 0xc0) {
    length = 2, code = lead & 0x1f, min = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, code = lead & 0x0f, min = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, code = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (at + length > bytes.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) return 0;
    code = (code << 6) | (byte(at + i) & 0x3f);
  }
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  char32_t code = 0;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t length = utf8_sequence(bytes, at, code);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string debug_form(std::string_view bytes) {
  std::string out = "\"";
  char buffer[16];
  char32_t code = 0;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t length = utf8_sequence(bytes, at, code);
    if (length == 0) {
      std::snprintf(buffer, sizeof buffer, "\\x%02X", static_cast<unsigned>(static_cast<std::uint8_t>(bytes[at])));
      out += buffer;
      // Only one byte is passed over, so the next is tried as a fresh start: E2 82 41 comes out as
      // \xE2\x82A.
      at += 1;
      continue;
    }
    switch (code) {
      case '"': out += "\\\""; break;
      // Doubled, so that a backslash in the name cannot be mistaken for one of the escapes written
      // here.
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (code < 0x20 || (code >= 0x7f && code < 0xa0)) {
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(code));
          out += buffer;
        } else {
          out.append(bytes.substr(at, length));
        }
    }
    at += length;
  }
  out += '"';
  return out;
}

}  // namespace orvena::deepfilter::detail
