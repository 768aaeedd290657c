#include "engine/device_names.h"

#include <array>
#include <cwctype>
#include <locale>

namespace orvena::engine {
namespace {

constexpr std::array<std::string_view, 5> kVirtualKeywords = {"cable", "blackhole", "virtual", "vb-audio", "orvena"};

// Decodes one UTF-8 sequence at `pos`; returns the code point and its length,
// or {-1, 1} for a byte that does not start a valid sequence.
std::pair<long, size_t> decode(std::string_view text, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1};
  const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || pos + length > text.size()) return {-1, 1};
  long code = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return {-1, 1};
    code = (code << 6) | (byte(pos + i) & 0x3F);
  }
  return {code, length};
}

void encode(long code, std::string& out) {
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

}  // namespace

std::string to_lower_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const auto [code, length] = decode(text, pos);
    if (code < 0) {
      out += text[pos];
    } else if (code < 0x80) {
      out += static_cast<char>(code >= 'A' && code <= 'Z' ? code + ('a' - 'A') : code);
    } else if (code == 0x130) {
      // The one unconditional full mapping that differs from the simple one:
      // capital I with dot above lowers to i followed by a combining dot.
      out += "i\xCC\x87";
    } else {
      // towlower follows the C library's Unicode tables in a UTF-8 locale.
      static const std::locale utf8 = [] {
        try {
          return std::locale("C.UTF-8");
        } catch (...) {
          return std::locale::classic();
        }
      }();
      encode(static_cast<long>(std::tolower(static_cast<wchar_t>(code), utf8)), out);
    }
    pos += length;
  }
  return out;
}

bool is_virtual_name(std::string_view name) {
  const std::string lower = to_lower_unicode(name);
  for (std::string_view keyword : kVirtualKeywords) {
    if (lower.find(keyword) != std::string::npos) return true;
  }
  return false;
}

}  // namespace orvena::engine
