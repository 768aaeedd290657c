// Replacing the installed program with a verified update, atomically: the new
// bytes go to a temporary file of their own beside the program (same folder,
// so the same file system, created owner-only), where they can be checked;
// only then are they flushed, given the program's permission bits and renamed
// over it, so the program path names either the old program or the whole new
// one, never a torn file, even across a crash. A replacement that is never
// committed leaves nothing behind. The running process keeps its own (old)
// image until it restarts.
//
//   auto replacement = ProgramReplacement::begin(program_path);
//   if (!replacement) return replacement.error();
//   write(replacement->fd(), …);  check(replacement->fd());
//   if (Status installed = replacement->commit(); !installed) return installed;
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "common/error.h"

namespace orvena::desktop::updater {

class ProgramReplacement {
 public:
  // Fails when the program is not there or its folder takes no new file.
  static Expected<ProgramReplacement> begin(const std::filesystem::path& program);
  // Removes the temporary file unless it was committed.
  ~ProgramReplacement();
  ProgramReplacement(ProgramReplacement&& other) noexcept;
  ProgramReplacement& operator=(ProgramReplacement&&) = delete;
  ProgramReplacement(const ProgramReplacement&) = delete;
  ProgramReplacement& operator=(const ProgramReplacement&) = delete;

  // The temporary file, open for reading and writing.
  int fd() const { return fd_; }
  Status append(std::span<const std::uint8_t> bytes);
  // Puts what was written in place of the program.
  Status commit();

 private:
  ProgramReplacement(std::filesystem::path program, std::string temporary, int fd, unsigned mode)
      : program_(std::move(program)), temporary_(std::move(temporary)), fd_(fd), mode_(mode) {}

  std::filesystem::path program_;
  std::string temporary_;
  int fd_ = -1;  // -1 once closed
  unsigned mode_ = 0;  // the program's permission bits
  bool committed_ = false;
};

}  // namespace orvena::desktop::updater
