#include "platform/coreaudio/pulse/testing/test_server.h"

#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

extern char** environ;

namespace orvena::coreaudio::pulse::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kControlPriority = 70;

std::string server_id(const std::string& description) {
  std::string id;
  for (char c : description) id += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_';
  return id;
}

// Ends the daemon: politely, then for good; reaps it either way.
void stop_daemon(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace

Expected<std::unique_ptr<TestServer>> TestServer::start() {
  std::unique_ptr<TestServer> server(new TestServer());
  std::string pattern = (std::filesystem::temp_directory_path() / "orvena-pulse-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return Error("Cannot create the test server's folder");
  server->folder_ = pattern;
  server->address_ = "unix:" + (server->folder_ / "native").string();
  if (Status launched = server->launch(); !launched) return std::move(launched).error();
  return server;
}

Status TestServer::restart() {
  control_.reset();
  kill();
  std::error_code ignored;
  std::filesystem::remove(folder_ / "native", ignored);
  return launch();
}

Status TestServer::launch() {
  const std::string folder = folder_.string();
  const std::string socket_module = "module-native-protocol-unix socket=" + folder + "/native auth-anonymous=1";
  std::vector<std::string> args{"pulseaudio",
                                "-n",  // no configuration script: only the modules below
                                "--daemonize=no",
                                "--use-pid-file=no",
                                "--exit-idle-time=-1",
                                // As on a desktop: the devices' threads at
                                // real-time priority 5, the rest at nice -11.
                                "--realtime=yes",
                                "--high-priority=yes",
                                "--log-target=stderr",
                                "--log-level=error",
                                "-L",
                                socket_module};
  // Nothing of the user's: home, configuration, state and runtime folders
  // all point into the temporary folder.
  std::vector<std::string> env{"HOME=" + folder, "XDG_RUNTIME_DIR=" + folder, "XDG_CONFIG_HOME=" + folder + "/config",
                               "XDG_STATE_HOME=" + folder + "/state", "XDG_CACHE_HOME=" + folder + "/cache",
                               "PULSE_STATE_PATH=" + folder + "/state", "PATH=/usr/bin:/bin"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = folder + "/daemon.log";
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "pulseaudio", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return Error("Cannot start pulseaudio (is the pulseaudio package installed?)");
  pid_ = pid;

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    ClientSettings settings = client_settings("orvena-test-control");
    settings.timeout = 1000ms;
    // The test microphone's player, on this client, stands for a device: a
    // loaded machine must not starve it (the recorders on it only gain).
    settings.realtime_priority = kControlPriority;
    settings.thread_name = "test-pulse";
    auto control = Client::connect(settings);
    if (control) {
      control_ = std::move(*control);
      return {};
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid_ = -1;
      return Error("pulseaudio ended at start; see " + log);
    }
    if (std::chrono::steady_clock::now() > deadline) return Error("pulseaudio did not answer", control.error());
    std::this_thread::sleep_for(20ms);
  }
}

TestServer::~TestServer() {
  control_.reset();
  stop_daemon(pid_);
  std::error_code ignored;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

ClientSettings TestServer::client_settings(std::string name) const {
  return {.server = address_, .name = std::move(name), .timeout = std::chrono::milliseconds(3000)};
}

Expected<TestMicrophone> TestServer::add_test_microphone(const std::string& description, std::uint32_t rate,
                                                          std::uint32_t channels) {
  const std::string id = server_id(description);
  TestMicrophone mic{id + "_feed", id, 0, 0};
  const std::string map = channels == 1 ? " channel_map=mono" : "";
  auto feed = control_->load_module(
      "module-null-sink", "sink_name=" + mic.feed_sink + " format=float32le rate=" + std::to_string(rate) +
                              " channels=" + std::to_string(channels) + map + " sink_properties='device.description=\"" +
                              description + " feed\"'");
  if (!feed) return Error("Cannot add the test microphone's feed", feed.error());
  mic.feed_module = *feed;
  auto source = control_->load_module(
      "module-remap-source", "source_name=" + mic.source + " master=" + mic.feed_sink + ".monitor" + map +
                                 " source_properties='device.description=\"" + description + "\"'");
  if (!source) return Error("Cannot add the test microphone", source.error());
  mic.source_module = *source;
  return mic;
}

Expected<std::uint32_t> TestServer::add_speakers(const std::string& id, const std::string& description,
                                                 std::uint32_t rate) {
  return control_->load_module("module-null-sink", "sink_name=" + id + " rate=" + std::to_string(rate) +
                                                       " channels=2 sink_properties='device.description=\"" +
                                                       description + "\" device.class=sound'");
}

void TestServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace orvena::coreaudio::pulse::testing
