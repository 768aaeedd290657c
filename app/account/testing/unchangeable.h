// Test support: a file or folder that this process cannot change for a
// while, whoever runs the test. Its write permission is removed and, for
// root (whom permissions do not stop), the file system's immutable flag is
// set; both are undone when it goes. Where neither holds (a file system
// without the flag), `held()` is false and the test should skip.
//
//   Unchangeable folder(config_dir);
//   if (!folder.held()) GTEST_SKIP() << "cannot make a folder read-only here";
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

namespace orvena::app::testing {

class Unchangeable {
 public:
  explicit Unchangeable(std::filesystem::path path) : path_(std::move(path)) {
    struct stat status {};
    if (::stat(path_.c_str(), &status) != 0) return;
    folder_ = S_ISDIR(status.st_mode);
    mode_ = status.st_mode & 07777;
    (void)::chmod(path_.c_str(), mode_ & ~0222u);
    if (::geteuid() == 0) immutable_ = set_immutable(true);
  }
  ~Unchangeable() {
    if (immutable_) set_immutable(false);
    (void)::chmod(path_.c_str(), mode_);
  }
  Unchangeable(const Unchangeable&) = delete;
  Unchangeable& operator=(const Unchangeable&) = delete;

  // Whether a change is refused now: a new entry in the folder, or writing
  // the file.
  bool held() const {
    if (folder_) {
      const std::filesystem::path probe = path_ / ".probe";
      const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return true;
      ::close(fd);
      ::unlink(probe.c_str());
      return false;
    }
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return true;
    ::close(fd);
    return false;
  }

 private:
  bool set_immutable(bool on) const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
  }

  std::filesystem::path path_;
  bool folder_ = false;
  unsigned mode_ = 0;
  bool immutable_ = false;
};

}  // namespace orvena::app::testing
