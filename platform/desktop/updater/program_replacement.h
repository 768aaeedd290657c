// Replacing the installed program with a verified update, atomically: the new
// bytes go to a temporary file of their own beside the program (same folder,
// so the same file system), are flushed, take the program's permission bits
// and are renamed over it, so the program path names either the old program
// or the whole new one, never a torn file, even across a crash. The running
// process keeps its own (old) image until it restarts.
//
//   if (Status installed = replace_program(program_path, verified_bytes); !installed) return installed;
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "common/error.h"

namespace orvena::desktop::updater {

Status replace_program(const std::filesystem::path& program, std::span<const std::uint8_t> bytes);

}  // namespace orvena::desktop::updater
