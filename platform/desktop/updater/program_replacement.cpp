/*
 * Writes a new program to a temporary file beside the installed one and renames it into place.
 * begin() creates the file and notes the old permission bits, append() or the raw descriptor fills
 * it, and commit() ends the sequence. The object owns both the descriptor and the temporary name
 * until then, and its destructor releases whatever is left.
 */
#include "platform/desktop/updater/program_replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace orvena::desktop::updater {

namespace {

Error system_error(const std::string& what, int code) { return Error(what, Error(std::strerror(code))); }

}  // namespace

Expected<ProgramReplacement> ProgramReplacement::begin(const std::filesystem::path& program) {
  struct stat current{};
  if (::stat(program.c_str(), &current) != 0) return system_error("cannot find the installed program " + program.string(), errno);
  const std::filesystem::path folder = program.parent_path();
  // mkostemp overwrites the six X's in place, so afterwards this string holds the real name.
  std::string temporary = (folder / ("." + program.filename().string() + ".update-XXXXXX")).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return system_error("cannot write beside the installed program in " + folder.string(), errno);
  // The mask drops the file type: 0100755 becomes 0755.
  return ProgramReplacement(program, std::move(temporary), fd, current.st_mode & 07777);
}

// The source is left with no descriptor and marked committed, so its destructor neither closes nor
// unlinks what now belongs here.
ProgramReplacement::ProgramReplacement(ProgramReplacement&& other) noexcept
    : program_(std::move(other.program_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::exchange(other.fd_, -1)),
      mode_(other.mode_),
      committed_(std::exchange(other.committed_, true)) {}

ProgramReplacement::~ProgramReplacement() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(temporary_.c_str());
}

Status ProgramReplacement::append(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error("cannot write the new program to " + temporary_, errno);
    // A write may take only part of the bytes; the loop continues with the rest.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Status ProgramReplacement::commit() {
  // Mode and content must be on disk before the rename, or a crash could leave the program's name
  // on an incomplete file.
  if (::fchmod(fd_, mode_) != 0 || ::fsync(fd_) != 0) {
    return system_error("cannot write the new program to " + temporary_, errno);
  }
  // Cleared before the result is known, so the destructor never closes the descriptor again.
  const int closed = ::close(std::exchange(fd_, -1));
  if (closed != 0) return system_error("cannot write the new program to " + temporary_, errno);
  if (::rename(temporary_.c_str(), program_.c_str()) != 0) {
    return system_error("cannot replace the installed program " + program_.string(), errno);
  }
  // Set only after the rename, so any earlier failure still lets the destructor delete the
  // temporary file.
  committed_ = true;
  // The rename itself reaches the disk only with its folder.
  if (const int dir = ::open(program_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace orvena::desktop::updater
