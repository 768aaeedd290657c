/*
 * Walks the bytes once, copying each sequence whose lead byte and continuation bytes agree and
 * putting U+FFFD where they don't.
 */
#include "audio-io/text.h"

namespace orvena::audio_io {

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    const int extra =
        lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : (lead & 0xF8) == 0xF0 ? 3 : -1;
    // A sequence cut off by the end fails here, before the loop could read past it.
    bool valid = extra >= 0 && i + static_cast<std::size_t>(extra) < bytes.size();
    for (int k = 1; valid && k <= extra; ++k) {
      valid = (static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(k)]) & 0xC0) == 0x80;
    }
    if (!valid) {
      out += "\xEF\xBF\xBD";
      // Skips one byte only, so E2 41 gives U+FFFD and then "A".
      ++i;
      continue;
    }
    out.append(bytes.substr(i, static_cast<std::size_t>(extra) + 1));
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

}  // namespace orvena::audio_io
