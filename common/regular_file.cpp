#include "common/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvena {

namespace {

Error cannot_read(const std::filesystem::path& path, std::string cause) {
  return Error("cannot read " + path.string(), Error(std::move(cause)));
}

class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { ::close(fd_); }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Expected<std::optional<std::string>> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // Looked at before it is opened, so a device is never opened at all (some
  // act on an open); the open then checks what it got, in case the path
  // changed between the two.
  struct stat before{};
  if (::stat(path.c_str(), &before) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return cannot_read(path, std::strerror(errno));
  }
  if (!S_ISREG(before.st_mode)) return cannot_read(path, "not a regular file");
  // Without O_NONBLOCK, opening a FIFO for reading waits for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return cannot_read(path, std::strerror(errno));
  }
  const OwnedFd file(fd);
  struct stat opened{};
  if (::fstat(file.get(), &opened) != 0) return cannot_read(path, std::strerror(errno));
  if (!S_ISREG(opened.st_mode)) return cannot_read(path, "not a regular file");

  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return cannot_read(path, std::strerror(errno));
    if (n == 0) return std::optional<std::string>(std::move(bytes));
    if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) {
      return cannot_read(path, "larger than " + std::to_string(max_bytes) + " bytes");
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace orvena
