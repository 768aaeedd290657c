#include "common/json.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvena {

Expected<Json> parse_json(std::string_view text, std::string_view what) {
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return Error("invalid JSON in " + std::string(what), Error("NUL byte at offset " + std::to_string(nul)));
  }
  bool too_deep = false;
  try {
    Json value = Json::parse(text.begin(), text.end(), json_depth_limit<Json>(too_deep));
    if (too_deep) {
      return Error("invalid JSON in " + std::string(what),
                   Error("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"));
    }
    return value;
  } catch (const Json::exception& e) {
    return Error("invalid JSON in " + std::string(what), Error(e.what()));
  }
}

Status write_file_atomically(const std::string& path, std::string_view bytes, unsigned mode) {
  // A unique name beside the target, so two writers of the same file never
  // share a temporary; the rename is atomic within the folder.
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return Error("cannot create a temporary file for " + path, Error(std::strerror(errno)));
  ::fchmod(fd, static_cast<mode_t>(mode));
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      return Error("cannot write " + temporary, Error(std::strerror(saved)));
    }
    written += static_cast<size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  const int sync_errno = errno;
  const bool closed = ::close(fd) == 0;
  if (!synced || !closed) {
    const int saved = synced ? errno : sync_errno;
    ::unlink(temporary.c_str());
    return Error("cannot flush " + temporary, Error(std::strerror(saved)));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temporary.c_str());
    return Error("cannot replace " + path, Error(std::strerror(saved)));
  }
  return {};
}

}  // namespace orvena
