// Reading a small file the program keeps between runs (a setting, the
// voiceprint, the last calibration) without trusting what lies at its path:
// a folder, a FIFO, a device or an unreadable file is refused with an error
// instead of throwing or blocking, so a start-up that reads it goes on.
//
//   auto text = read_regular_file(path);
//   if (!text) { log text.error().chain(); use the default; }
//   else if (!*text) { no file: use the default; }
//   else parse(**text);
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"

namespace orvena {

// Far more than any of our files holds; a larger one is not ours.
inline constexpr std::size_t kMaxKeptFileBytes = 1 << 20;

// The file's bytes; nothing when no file is at `path`; an Error when what is
// there is not a regular file (symbolic links are followed), cannot be read,
// or holds more than `max_bytes`. Never blocks on a FIFO or a device.
Expected<std::optional<std::string>> read_regular_file(const std::filesystem::path& path,
                                                       std::size_t max_bytes = kMaxKeptFileBytes);

}  // namespace orvena
