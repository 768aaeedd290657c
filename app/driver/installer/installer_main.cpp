// orvena-driver-installer BUNDLE PLUG-IN-FOLDER
//
// The program that installs the virtual microphone driver, standing in for
// the system's script runner: it asks for confirmation when a confirmation
// program is configured, then installs BUNDLE into PLUG-IN-FOLDER (see
// bundle_installer.h). Exit status 0 on success; kInstallCancelledStatus (3)
// when the user refused to confirm; otherwise 1 and the reason on standard
// error.
//
// ORVENA_INSTALL_ASKPASS names the confirmation program, run with the prompt
// as its only argument, answering yes by exiting with 0 (as SUDO_ASKPASS
// helpers do). Unset, nothing is asked: the plug-in folder is the user's own.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/driver/install_script_runner.h"
#include "app/driver/installer/bundle_installer.h"

extern char** environ;

namespace {

// 1 confirmed, 0 refused, -1 the program could not be run.
int confirm(const char* askpass) {
  std::string prompt(orvena::app::driver::kInstallPrompt);
  char* argv[] = {const_cast<char*>(askpass), prompt.data(), nullptr};
  pid_t pid = 0;
  if (const int spawned = ::posix_spawnp(&pid, askpass, nullptr, nullptr, argv, environ); spawned != 0) {
    std::fprintf(stderr, "orvena-driver-installer: cannot ask for confirmation: %s\n", std::strerror(spawned));
    return -1;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: orvena-driver-installer BUNDLE PLUG-IN-FOLDER\n");
    return 2;
  }
  if (const char* askpass = std::getenv("ORVENA_INSTALL_ASKPASS"); askpass != nullptr && askpass[0] != '\0') {
    const int answer = confirm(askpass);
    if (answer < 0) return 1;
    if (answer == 0) {
      std::fprintf(stderr, "orvena-driver-installer: User canceled.\n");
      return orvena::app::driver::kInstallCancelledStatus;
    }
  }
  if (const orvena::Status installed = orvena::app::driver::install_bundle(argv[1], argv[2]); !installed) {
    std::fprintf(stderr, "orvena-driver-installer: %s\n", installed.error().chain().c_str());
    return 1;
  }
  return 0;
}
