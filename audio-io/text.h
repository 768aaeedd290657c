// Device names arrive as UTF-8 that may be damaged: decode them with every
// invalid sequence replaced by U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace orvena::audio_io {

std::string utf8_lossy(std::string_view bytes);

}  // namespace orvena::audio_io
