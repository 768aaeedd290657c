// UTF-8 text from the outside (device names, files): decoding one sequence at
// a time, and repairing invalid bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvena {

struct Utf8Sequence {
  long code_point;  // -1 when the bytes at that position are not valid UTF-8
  std::size_t length;
};

// The sequence starting at `position`; a byte that does not start a valid
// sequence (a stray continuation byte, a truncated sequence, an overlong
// form, a surrogate, a value past U+10FFFF) decodes as {-1, 1}.
Utf8Sequence decode_utf8(std::string_view text, std::size_t position);
void append_utf8(long code_point, std::string& out);

// The text with each byte that is not part of a valid sequence replaced by
// U+FFFD; the result is always valid UTF-8.
std::string utf8_lossy(std::string_view text);

}  // namespace orvena
