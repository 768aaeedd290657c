// A program started as the desktop starts one, for the tests that run the
// built `orvena`: this test's display and session bus (or none), a sound
// server, folders of its own under `home`, its output in a file.
//
//   Launch program(ORVENA_PROGRAM, {"--minimized"}, server.address(), home, Launch::Bus::kSession, "run.log");
//   program.signal(SIGTERM);
//   EXPECT_EQ(program.wait(), 0) << program.log();
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/testing/spawn.h"

extern char** environ;

namespace orvena::app::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The bound only stops a broken run from hanging; a program starting its
// window on a loaded machine gets longer.
inline bool eventually(const std::function<bool()>& condition, std::chrono::seconds bound = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

inline std::string file_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// A program started as the desktop starts one: this test's display and
// session bus (or none), the private sound server, folders of its own under
// `home`, no update check (which would reach for the service). Its output
// goes to a file, never to the test's: nothing it starts may hold the
// test's output open. Killed if still running at the end.
class Launch {
 public:
  enum class Bus { kSession, kNone };

  Launch(const std::string& program, const std::vector<std::string>& args, const std::string& sound_server,
         const fs::path& home, Bus bus, const std::string& log_name)
      : log_(home / log_name) {
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
    const std::vector<std::pair<std::string, std::string>> overrides{
        {"PULSE_SERVER", sound_server},
        {"ORVENA_LOG", "info"},
        {"NO_COLOR", "1"},
        {"ORVENA_UPDATE_CHECK", "off"},
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"XDG_CACHE_HOME", (home / "cache").string()},
        {"XDG_RUNTIME_DIR", (home / "run").string()},
        {"DBUS_SESSION_BUS_ADDRESS",
         bus == Bus::kNone ? "unix:path=" + (home / "no-bus").string() : value_of("DBUS_SESSION_BUS_ADDRESS")}};
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const bool replaced = std::ranges::any_of(
          overrides, [&](const auto& o) { return text.rfind(o.first + "=", 0) == 0; });
      if (!replaced && text.rfind("ORVENA_AUDIO_DEVICES=", 0) != 0) env.push_back(text);
    }
    for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
    const int spawned = orvena::testing::spawn_logged(program, args, std::move(env), log_.string(), pid_);
    EXPECT_EQ(spawned, 0) << program;
    if (spawned != 0) pid_ = -1;
  }
  ~Launch() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  // While it runs.
  pid_t pid() const { return pid_; }
  void signal(int number) const {
    if (pid_ > 0) ::kill(pid_, number);
  }
  // The exit status once it ended (-1: still running after 60 s, or killed).
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    const bool ended = eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 60s);
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string log() const { return file_text(log_); }

 private:
  static std::string value_of(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? "" : value;
  }
  fs::path log_;
  pid_t pid_ = -1;
};

}  // namespace orvena::app::testing
