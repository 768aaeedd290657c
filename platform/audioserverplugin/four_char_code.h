// Four-character codes ('lpcm', 'who?') as the 32-bit values the platform's
// selectors, classes and status codes are: the first character in the most
// significant byte.
//
//   constexpr UInt32 kAudioFormatLinearPCM = four_char_code("lpcm");
#pragma once

#include <cstdint>
#include <string>

namespace orvena::platform {

consteval std::uint32_t four_char_code(const char (&code)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

// "'lpcm'" for a printable code, the decimal value otherwise; for logs and test names.
std::string four_char_text(std::uint32_t code);

}  // namespace orvena::platform
