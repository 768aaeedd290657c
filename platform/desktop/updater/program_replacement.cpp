#include "platform/desktop/updater/program_replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace orvena::desktop::updater {

namespace {

Error system_error(const std::string& what, int code) { return Error(what, Error(std::strerror(code))); }

Status write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(std::strerror(errno));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Status replace_program(const std::filesystem::path& program, std::span<const std::uint8_t> bytes) {
  struct stat current{};
  if (::stat(program.c_str(), &current) != 0) return system_error("cannot find the installed program " + program.string(), errno);
  const std::filesystem::path folder = program.parent_path();
  std::string temporary = (folder / ("." + program.filename().string() + ".update-XXXXXX")).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return system_error("cannot write beside the installed program in " + folder.string(), errno);

  Status written = write_all(fd, bytes);
  if (written && ::fchmod(fd, current.st_mode & 07777) != 0) written = Error(std::strerror(errno));
  if (written && ::fsync(fd) != 0) written = Error(std::strerror(errno));
  if (::close(fd) != 0 && written) written = Error(std::strerror(errno));
  if (!written) {
    ::unlink(temporary.c_str());
    return Error("cannot write the new program to " + temporary, std::move(written).error());
  }
  if (::rename(temporary.c_str(), program.c_str()) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    return system_error("cannot replace the installed program " + program.string(), code);
  }
  // The rename itself reaches the disk only with its folder.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace orvena::desktop::updater
