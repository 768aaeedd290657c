/*
 * Decides from a device name alone whether it looks like a loop-back device. The name is
 * lower-cased by decoding UTF-8 sequences of up to three bytes, mapping each character and
 * encoding it again; the result is then searched for a fixed keyword list. Bytes that do not
 * decode are copied unchanged, so malformed names pass through without an error.
 */
#include "engine/platform/detail/virtual_name.h"

#include <array>

namespace orvena::engine::platform::detail {
namespace {

// Must stay in lower case, because they are searched for in lower-cased text.
constexpr std::array<std::string_view, 5> kVirtualKeywords = {"cable", "blackhole", "virtual", "vb-audio", "orvena"};

// Three bytes are enough here: the decoder in to_lower accepts no longer sequence, so code stays
// at or below 0xFFFF.
void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Each mapping keeps the character's UTF-8 length, for example U+00C9 to U+00E9; characters
// outside the listed ranges return unchanged.
char32_t lower(char32_t code) {
  if (code >= 'A' && code <= 'Z') return code + 0x20;
  // Latin-1 capitals (not the multiplication sign).
  if (code >= 0xC0 && code <= 0xDE && code != 0xD7) return code + 0x20;
  // Latin Extended-A alternates capital and small letter.
  if (code >= 0x100 && code <= 0x137 && code % 2 == 0) return code + 1;
  return code;
}

}  // namespace

std::string to_lower(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto lead = static_cast<unsigned char>(name[i]);
    // Number of continuation bytes the lead byte announces; -1 covers stray continuation bytes and
    // four-byte leads.
    const int extra = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : -1;
    // The second test catches a sequence cut off by the end of the name, so the loop below cannot
    // read past it.
    if (extra < 0 || i + static_cast<std::size_t>(extra) >= name.size()) {
      out += name[i++];  // kept as it is: not a sequence this mapping touches
      continue;
    }
    // Keeps the lead's payload bits. For "É", bytes C3 89, this gives 3, the loop makes (3 << 6) |
    // 9 = 0xC9, and lower turns it into 0xE9, written as C3 A9.
    char32_t code = extra == 0 ? lead : lead & (extra == 1 ? 0x1F : 0x0F);
    bool valid = true;
    for (int k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(name[i + static_cast<std::size_t>(k)]);
      valid = valid && (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    if (!valid) {
      // Only the lead is consumed, so the bytes after it are examined afresh as possible leads.
      out += name[i++];
      continue;
    }
    append_utf8(out, lower(code));
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

bool is_virtual_name(std::string_view name) {
  const std::string lowered = to_lower(name);
  for (std::string_view keyword : kVirtualKeywords) {
    if (lowered.find(keyword) != std::string::npos) return true;
  }
  return false;
}

}  // namespace orvena::engine::platform::detail
