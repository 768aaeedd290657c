/*
 * Turns a 32-bit code into quoted text, top byte first; a byte outside 0x20 to 0x7E makes it
 * decimal.
 */
#include "platform/audioserverplugin/four_char_code.h"

namespace orvena::platform {

std::string four_char_text(std::uint32_t code) {
  std::string text = "'";
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((code >> shift) & 0xFF);
    if (c < 0x20 || c > 0x7E) return std::to_string(code);
    text += c;
  }
  return text + "'";
}

}  // namespace orvena::platform
