/*
 * Runs the installer program as a child process and collects its output and exit status. The order
 * matters: pipes, spawn, closing the parent's write ends, draining both pipes, and only then
 * waiting for the child. A failed pipe, spawn or wait gives an Error, while a program that ran and
 * failed gives an outcome with its status.
 */
#include "app/driver/install_script_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

// POSIX leaves this declaration to the program; the child is given the same environment.
extern char** environ;

namespace orvena::app::driver {

namespace {

// Owns one descriptor and closes it once; -1 means none is held. Copying is disabled because two
// owners would close the same number twice.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Reads both pipes to their end together, so that neither fills up while the
// program blocks writing to the other.
void drain(int out, int err, std::string& out_text, std::string& err_text) {
  pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  std::string* texts[2] = {&out_text, &err_text};
  int open = 2;
  char buffer[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // poll skips negative descriptors and sets their revents to 0, so a finished pipe drops out
      // while the other is still read.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        texts[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

Expected<ScriptOutcome> InstallerProgramRunner::run(const std::filesystem::path& bundle) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the pipe's original descriptors out of the program; the dup2 copies made
  // below do not carry the flag and stay open there.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Error(std::strerror(errno));
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Error(std::strerror(errno));
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  // Each argument is its own argv entry: the program sees the paths as they are.
  std::string program = program_.string();
  std::string bundle_argument = bundle.string();
  std::string folder_argument = plug_in_folder_.string();
  std::vector<char*> argv = {program.data(), bundle_argument.data(), folder_argument.data(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not used here.
  if (spawned != 0) return Error(std::strerror(spawned));
  // While the parent held a write end open, the reads in drain would never see end of file.
  out_write.reset();
  err_write.reset();

  ScriptOutcome outcome;
  // Must come before the wait: a child blocked on a full pipe would never exit.
  drain(out_read.get(), err_read.get(), outcome.standard_output, outcome.standard_error);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error(std::strerror(errno));
  }
  // An exit code passes through unchanged; death by a signal adds 128, so signal 9 gives 137.
  outcome.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

}  // namespace orvena::app::driver
