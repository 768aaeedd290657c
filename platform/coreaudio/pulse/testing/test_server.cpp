/*
 * Runs a private PulseAudio or PipeWire server as child processes in a temporary folder and steers
 * it through one control client. start() makes the folder and the address, brings up the bus,
 * PipeWire and WirePlumber where needed, then launches the process that speaks the PulseAudio
 * protocol and waits until it answers. Test devices are modules loaded over the control client,
 * and adding one or changing a default polls until the server reports it. restart() replaces only
 * the protocol process and the control connection; the processes in session_ run until the
 * destructor, which removes the folder last.
 */
#include "platform/coreaudio/pulse/testing/test_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "common/testing/spawn.h"

namespace orvena::coreaudio::pulse::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kControlPriority = 70;
// How long a loaded machine (tests run eight at a time) may take to start a
// server: PipeWire's three processes and the session manager's first choices.
constexpr auto kStartBound = 30s;
// What PipeWire's PulseAudio server calls the defaults before the session
// manager has chosen them.
constexpr const char* kUnchosenSink = "@DEFAULT_SINK@";

// Makes a name fit for a module argument, where a space would end the value: "Test Mic 2" becomes
// "test_mic_2". Descriptions that differ only in case or punctuation give the same id.
std::string server_id(const std::string& description) {
  std::string id;
  for (char c : description) id += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_';
  return id;
}

// Ends a process: politely, then for good; reaps it either way.
void stop_process(pid_t pid) {
  // Zero and negative numbers mean process groups or any child to kill and waitpid, so an unset
  // pid must not reach them.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // 200 waits of 10 ms give the process about two seconds to end by itself.
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  // May block, since SIGKILL cannot be caught or ignored.
  waitpid(pid, nullptr, 0);
}

// Reaps the process when it has ended, so it returns true only once for a pid; connect_control
// clears pid_ after that.
bool ended(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == pid; }

// Waits for a socket that a started process makes; false when the process
// ended or the bound passed first.
bool wait_for_socket(const std::filesystem::path& path, pid_t pid, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    std::error_code ignored;
    if (std::filesystem::exists(path, ignored)) return true;
    if (ended(pid) || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// The session bus of PipeWire's processes: theirs alone, listening in the
// folder, starting no service of the system's on demand.
std::string bus_configuration(const std::filesystem::path& socket) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:path=" + socket.string() + "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

}  // namespace

const char* server_kind_name(ServerKind kind) { return kind == ServerKind::kPipeWire ? "PipeWire" : "PulseAudio"; }

Expected<std::unique_ptr<TestServer>> TestServer::start(ServerKind kind) {
  // The object owns each thing as soon as it exists, so an early return below lets its destructor
  // stop the processes started so far.
  std::unique_ptr<TestServer> server(new TestServer(kind));
  std::string pattern = (std::filesystem::temp_directory_path() / "orvena-pulse-XXXXXX").string();
  // mkdtemp replaces the X's in place, so from here on `pattern` is the real path. folder_ stays
  // empty when this fails, and the destructor then removes nothing.
  if (mkdtemp(pattern.data()) == nullptr) return Error("Cannot create the test server's folder");
  server->folder_ = pattern;
  // pipewire-pulse puts its socket under pulse/ in the runtime folder, while PulseAudio gets its
  // path from the module argument in launch(). restart() relies on the same two paths.
  server->address_ = "unix:" + (server->folder_ / (kind == ServerKind::kPipeWire ? "pulse/native" : "native")).string();
  if (kind == ServerKind::kPipeWire) {
    if (Status session = server->launch_session(); !session) return std::move(session).error();
  }
  if (Status launched = server->launch(); !launched) return std::move(launched).error();
  return server;
}

Status TestServer::restart() {
  // Dropped first because it belongs to the server about to be killed; launch() connects a new
  // one. The address stays the same, so settings handed out earlier still lead to the new server.
  control_.reset();
  kill();
  std::error_code ignored;
  // A server ended by SIGKILL cannot remove its own socket, so the stale file is cleared before
  // the next one listens there.
  std::filesystem::remove(kind_ == ServerKind::kPipeWire ? folder_ / "pulse" / "native" : folder_ / "native", ignored);
  return launch();
}

// Nothing of the user's: home, configuration, state and runtime folders all
// point into the temporary folder, and so does PipeWire's session bus.
Expected<pid_t> TestServer::spawn(const std::string& program, std::vector<std::string> args) const {
  const std::string folder = folder_.string();
  std::vector<std::string> env{"HOME=" + folder, "XDG_RUNTIME_DIR=" + folder, "XDG_CONFIG_HOME=" + folder + "/config",
                               "XDG_STATE_HOME=" + folder + "/state", "XDG_CACHE_HOME=" + folder + "/cache",
                               "PULSE_STATE_PATH=" + folder + "/state", "PATH=/usr/bin:/bin"};
  if (kind_ == ServerKind::kPipeWire) env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + folder + "/bus");
  pid_t pid = -1;
  // The log is named after the program, which is how the error messages elsewhere find it.
  const int spawned = orvena::testing::spawn_logged(program, std::move(args), std::move(env),
                                                    folder + "/" + program + ".log", pid);
  if (spawned != 0) return Error("Cannot start " + program + " (is its package installed?)");
  return pid;
}

// PipeWire's side of the server: the bus, PipeWire, and WirePlumber once
// PipeWire listens (it gives up on a missing socket).
Status TestServer::launch_session() {
  // One deadline for both waits: if the bus takes 10 s to appear, PipeWire has 20 s left.
  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  const std::filesystem::path bus = folder_ / "bus";
  const std::filesystem::path bus_config = folder_ / "bus.conf";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // bus daemon reads it.
  std::ofstream(bus_config) << bus_configuration(bus);
  auto dbus = spawn("dbus-daemon", {"--nofork", "--nopidfile", "--config-file=" + bus_config.string()});
  if (!dbus) return std::move(dbus).error();
  // Recorded before the wait, so that the destructor stops it even if its socket never appears.
  // The bus must stay the first entry, because processes() leaves that one out.
  session_.push_back(*dbus);
  if (!wait_for_socket(bus, *dbus, deadline)) return Error("The test server's session bus did not start");
  auto pipewire = spawn("pipewire", {});
  if (!pipewire) return std::move(pipewire).error();
  session_.push_back(*pipewire);
  if (!wait_for_socket(folder_ / "pipewire-0", *pipewire, deadline)) {
    return Error("PipeWire did not start; see " + (folder_ / "pipewire.log").string());
  }
  auto wireplumber = spawn("wireplumber", {});
  if (!wireplumber) return std::move(wireplumber).error();
  // Not waited for here: its work shows when the server names a default sink, which
  // connect_control waits for.
  session_.push_back(*wireplumber);
  return {};
}

Status TestServer::launch() {
  if (kind_ == ServerKind::kPipeWire) {
    auto pid = spawn("pipewire-pulse", {});
    if (!pid) return std::move(pid).error();
    pid_ = *pid;
    return connect_control("pipewire-pulse", kStartBound);
  }
  const std::string socket_module = "module-native-protocol-unix socket=" + folder_.string() + "/native auth-anonymous=1";
  // The idle time of -1 keeps the server up while no client is connected. With -n and this one
  // module it starts without any devices; they come later through the add methods.
  auto pid = spawn("pulseaudio", {"-n",  // no configuration script: only the modules below
                                  "--daemonize=no", "--use-pid-file=no", "--exit-idle-time=-1",
                                  // As on a desktop: the devices' threads at
                                  // real-time priority 5, the rest at nice -11.
                                  "--realtime=yes", "--high-priority=yes", "--log-target=stderr",
                                  "--log-level=error", "-L", socket_module});
  if (!pid) return std::move(pid).error();
  pid_ = *pid;
  return connect_control("pulseaudio", kStartBound);
}

Status TestServer::connect_control(const std::string& program, std::chrono::seconds bound) {
  const std::string log = (folder_ / (program + ".log")).string();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // A connection once made is kept for the later rounds, which then only repeat the question
    // about the defaults.
    if (!control_) {
      ClientSettings settings = client_settings("orvena-test-control");
      // Shorter than the usual 3000 ms, so that one unanswered attempt uses up little of the
      // bound.
      settings.timeout = 1000ms;
      // The test microphone's player, on this client, stands for a device: a
      // loaded machine must not starve it (the recorders on it only gain).
      settings.realtime_priority = kControlPriority;
      settings.thread_name = "test-pulse";
      auto control = Client::connect(settings);
      if (control) control_ = std::move(*control);
      else if (std::chrono::steady_clock::now() > deadline) return Error(program + " did not answer", control.error());
    }
    if (control_) {
      auto info = control_->server_info();
      // An answer alone is not enough under PipeWire, which replies with the placeholder until the
      // session manager has chosen. PulseAudio does not use that name, so its first answer ends
      // the wait.
      if (info && info->default_sink != kUnchosenSink) return {};
      if (std::chrono::steady_clock::now() > deadline) {
        return info ? Error(program + " has no default devices; see " + (folder_ / "wireplumber.log").string())
                    : Error(program + " did not answer", info.error());
      }
    }
    // Reports a server that died at once instead of trying until the deadline. ended() has reaped
    // it, so the pid is forgotten before the system can give it to another process.
    if (ended(pid_)) {
      pid_ = -1;
      control_.reset();
      return Error(program + " ended at start; see " + log);
    }
    std::this_thread::sleep_for(20ms);
  }
}

std::vector<pid_t> TestServer::processes() const {
  std::vector<pid_t> running;
  if (pid_ > 0) running.push_back(pid_);
  // The bus is no part of the sound server.
  for (std::size_t i = 1; i < session_.size(); ++i) running.push_back(session_[i]);
  return running;
}

TestServer::~TestServer() {
  control_.reset();
  stop_process(pid_);
  // In reverse order of starting, so WirePlumber goes before PipeWire, and the bus they both use
  // goes last.
  for (auto it = session_.rbegin(); it != session_.rend(); ++it) stop_process(*it);
  std::error_code ignored;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

ClientSettings TestServer::client_settings(std::string name) const {
  return {.server = address_, .name = std::move(name), .timeout = std::chrono::milliseconds(3000)};
}

Expected<TestMicrophone> TestServer::add_test_microphone(const std::string& description, std::uint32_t rate,
                                                          std::uint32_t channels) {
  const std::string id = server_id(description);
  // What is played into the feed sink is heard on the source, because the source remaps that
  // sink's monitor. "Test Mic" gives the sink test_mic_feed and the source test_mic, with
  // test_mic_feed.monitor as its master.
  TestMicrophone mic{id + "_feed", id, 0, 0};
  const std::string map = channels == 1 ? " channel_map=mono" : "";
  // The description sits in double quotes inside single quotes, so it must contain neither kind.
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
  // Waiting for the source is enough, as it is loaded last and built on the feed.
  if (Status listed = wait_for_device(true, mic.source); !listed) return std::move(listed).error();
  return mic;
}

Expected<std::uint32_t> TestServer::add_speakers(const std::string& id, const std::string& description,
                                                 std::uint32_t rate) {
  // Here the caller's id is the sink name as it stands, without server_id, so it must already be
  // free of spaces.
  auto module = control_->load_module("module-null-sink", "sink_name=" + id + " rate=" + std::to_string(rate) +
                                                              " channels=2 sink_properties='device.description=\"" +
                                                              description + "\" device.class=sound'");
  if (!module) return module;
  if (Status listed = wait_for_device(false, id); !listed) return std::move(listed).error();
  return module;
}

// PipeWire's PulseAudio server answers a module's load before the device
// it makes is in its lists, where a default or a stream can find it.
Status TestServer::wait_for_device(bool source, const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    auto devices = source ? control_->sources() : control_->sinks();
    // A request that fails counts as not listed yet and is tried again until the deadline.
    if (devices && std::ranges::any_of(*devices, [&](const DeviceInfo& d) { return d.name == name; })) return {};
    if (std::chrono::steady_clock::now() > deadline) return Error("The server did not list " + name);
    std::this_thread::sleep_for(5ms);
  }
}

Status TestServer::set_default_source(const std::string& name) {
  // Success here only means that the request was accepted; the wait below makes sure that streams
  // opened next see the new default.
  if (Status set = control_->set_default_source(name); !set) return set;
  return wait_for_default(true, name);
}

Status TestServer::set_default_sink(const std::string& name) {
  if (Status set = control_->set_default_sink(name); !set) return set;
  return wait_for_default(false, name);
}

Status TestServer::wait_for_default(bool source, const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    auto info = control_->server_info();
    if (info && (source ? info->default_source : info->default_sink) == name) return {};
    if (std::chrono::steady_clock::now() > deadline) {
      return Error("The server did not take up " + name + " as its default " + (source ? "source" : "sink"));
    }
    std::this_thread::sleep_for(5ms);
  }
}

void TestServer::kill() {
  // Makes a second call, or one after the server ended at start, do nothing.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Reaped here and then forgotten, so the destructor's stop_process has nothing left to do. The
  // control client is not reset, and PipeWire's session processes keep running.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace orvena::coreaudio::pulse::testing
