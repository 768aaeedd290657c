/*
 * Parses text into Json with failures returned as errors naming the source, and, separately,
 * replaces a file's content in one step. The write keeps a fixed order: new temporary, all bytes,
 * fsync, close, rename. Until the rename the target is untouched, and a failure after the
 * temporary is created unlinks it.
 */
#include "common/json.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvena {

Expected<Json> parse_json(std::string_view text, std::string_view what) {
  // The offset counts from zero: a NUL right after "{}" is reported at 2.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return Error("invalid JSON in " + std::string(what), Error("NUL byte at offset " + std::to_string(nul)));
  }
  bool too_deep = false;
  try {
    Json value = Json::parse(text.begin(), text.end(), json_depth_limit<Json>(too_deep));
    // Read after the parse, since passing the depth limit is reported through this flag; the value
    // is then dropped.
    if (too_deep) {
      return Error("invalid JSON in " + std::string(what),
                   Error("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"));
    }
    return value;
  } catch (const Json::exception& e) {
    return Error("invalid JSON in " + std::string(what), Error(e.what()));
  }
}

namespace {

// Creates a file of its own beside `path` and opens it for writing. The
// system's mkstemp would always create it 0600; open(2) with `mode` applies
// the umask as any new file gets it.
Expected<int> create_temporary(const std::string& path, unsigned mode, std::string& temporary) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      return Error("cannot create a temporary file for " + path, Error(std::strerror(errno)));
    }
    temporary = path + ".";
    for (const unsigned char byte : random) temporary += kLetters[byte % (sizeof kLetters - 1)];
    // O_EXCL makes open fail if the name exists, so another writer's file is never opened. The
    // mask drops file type bits: 0100644 becomes 0644.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(mode & 07777));
    if (fd >= 0) return fd;
    // Only a taken name is worth another draw; other errors would just repeat.
    if (errno != EEXIST) return Error("cannot create a temporary file for " + path, Error(std::strerror(errno)));
  }
  return Error("cannot create a temporary file for " + path, Error("every name tried exists"));
}

}  // namespace

Status write_file_atomically(const std::string& path, std::string_view bytes, unsigned mode) {
  // A unique name beside the target, so two writers of the same file never
  // share a temporary; the rename is atomic within the folder.
  std::string temporary;
  const Expected<int> created = create_temporary(path, mode, temporary);
  if (!created) return created.error();
  const int fd = *created;
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    // Interrupted before anything was written, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close and unlink may overwrite errno.
      const int saved = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      return Error("cannot write " + temporary, Error(std::strerror(saved)));
    }
    // write may take fewer bytes than asked; the next pass goes on from there.
    written += static_cast<size_t>(n);
  }
  // Flushed before the rename, so the target's name isn't given to data still unwritten.
  const bool synced = ::fsync(fd) == 0;
  const int sync_errno = errno;
  const bool closed = ::close(fd) == 0;
  if (!synced || !closed) {
    // The fsync error wins if both calls failed; errno belongs to close only when fsync succeeded.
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
