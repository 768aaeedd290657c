/*
 * Decodes and encodes single UTF-8 sequences and repairs text that holds invalid bytes. utf8_lossy
 * walks the text with decode_utf8, copying each valid sequence unchanged and writing U+FFFD for
 * each rejected byte. append_utf8 is the reverse of decoding.
 */
#include "common/utf8.h"

namespace orvena {

// The position must lie inside the text, since the lead byte is read before any length check.
Utf8Sequence decode_utf8(std::string_view text, std::size_t position) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(position);
  if (lead < 0x80) return {lead, 1};
  const std::size_t length = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
  if (length == 0 || position + length > text.size()) return {-1, 1};
  // Keeps the payload bits of the lead byte. For E2 82 AC the length is 3 and the mask 0x0F, so
  // code goes 0x2, 0x82, 0x20AC.
  long code = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(position + i) & 0xC0) != 0x80) return {-1, 1};
    code = (code << 6) | (byte(position + i) & 0x3F);
  }
  // Overlong forms (C0 80 for U+0000), UTF-16 surrogates and values past
  // U+10FFFF are not UTF-8: decoding them would let one character hide
  // behind another spelling.
  constexpr long kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return {-1, 1};
  return {code, length};
}

// Nothing is checked here: the caller passes a valid code point.
void append_utf8(long code, std::string& out) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t position = 0; position < text.size();) {
    const Utf8Sequence sequence = decode_utf8(text, position);
    if (sequence.code_point < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(position, sequence.length));
    }
    // A rejected byte has length 1, so the loop moves on and retries at the very next byte.
    position += sequence.length;
  }
  return out;
}

}  // namespace orvena
