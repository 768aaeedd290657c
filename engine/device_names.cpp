#include "engine/device_names.h"

#include <array>
#include <cwctype>
#include <locale>

#include "common/utf8.h"

namespace orvena::engine {
namespace {

constexpr std::string_view kOwnKeyword = "orvena";
// "virtuel" (and "virtuelle"): the French names the sound server's virtual
// cables are listed under.
constexpr std::array<std::string_view, 6> kVirtualKeywords = {"cable",    "blackhole", "virtual",
                                                              "virtuel",  "vb-audio",  kOwnKeyword};

}  // namespace

std::string to_lower_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const auto [code, length] = decode_utf8(text, pos);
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
      append_utf8(static_cast<long>(std::tolower(static_cast<wchar_t>(code), utf8)), out);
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

bool is_own_device_name(std::string_view name) {
  return to_lower_unicode(name).find(kOwnKeyword) != std::string::npos;
}

}  // namespace orvena::engine
