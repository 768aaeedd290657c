// A private sound server for tests and benchmarks, of either kind a desktop
// runs, in a temporary folder, with none of the user's configuration, state
// or session:
//   - PulseAudio: a daemon of its own on a unix socket in the folder,
//     anonymous authentication, no module but those asked for;
//   - PipeWire: the folder as the runtime folder of a session bus, PipeWire
//     (its dummy driver runs the graph), WirePlumber and PipeWire's
//     PulseAudio server, whose socket the clients reach.
// Like a desktop's, it runs its devices' threads at real-time priority when
// the system lets it (as root it does). The destructor ends every process it
// started, by its id, and removes the folder.
//
//   auto server = TestServer::start(ServerKind::kPipeWire);
//   ASSERT_TRUE(server) << server.error().chain();
//   auto mic = (*server)->add_test_microphone("Test Microphone");
//   auto provider = PulseDeviceProvider::connect((*server)->client_settings());
//   ...
//   (*server)->kill();   // the server dies mid-run
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/coreaudio/pulse/pulse_client.h"

namespace orvena::coreaudio::pulse::testing {

enum class ServerKind { kPulseAudio, kPipeWire };

// "PulseAudio" or "PipeWire", as test names show it.
const char* server_kind_name(ServerKind kind);
// How a failing test's parameter reads.
inline void PrintTo(ServerKind kind, std::ostream* out) { *out << server_kind_name(kind); }

// A source fed by the tests: a null sink "<id>_feed" whose monitor is remapped
// to a source named `description` (a monitor itself is not a microphone).
struct TestMicrophone {
  std::string feed_sink;      // play into this
  std::string source;         // the server's name of the microphone
  std::uint32_t feed_module;  // unloading it removes both
  std::uint32_t source_module;
};

class TestServer {
 public:
  // Fails when the server cannot be started or is not ready within 30 s (a
  // loaded machine starts it slowly). PipeWire is ready once its session
  // manager has chosen the defaults: streams are linked from then on.
  static Expected<std::unique_ptr<TestServer>> start(ServerKind kind = ServerKind::kPulseAudio);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  ServerKind kind() const { return kind_; }
  // "unix:<folder>/native", or PipeWire's "unix:<folder>/pulse/native".
  const std::string& address() const { return address_; }
  ClientSettings client_settings(std::string name = "orvena-test") const;
  // The tests' own client (a second client beside the one under test), its
  // loop at real-time priority where the system allows.
  Client& control() { return *control_; }

  // Both return once the server lists the new device.
  Expected<TestMicrophone> add_test_microphone(const std::string& description, std::uint32_t rate = 48000,
                                               std::uint32_t channels = 1);
  // A null sink standing for speakers, named by its description, of the
  // class of sound cards' devices (a null sink of its own class is a virtual
  // cable, see pulse_device_provider.h).
  Expected<std::uint32_t> add_speakers(const std::string& id, const std::string& description,
                                       std::uint32_t rate = 48000);

  // "The server" below is the process the clients talk to: the PulseAudio
  // daemon, or PipeWire's PulseAudio server (PipeWire and WirePlumber run
  // on, as they do on a desktop where only the PulseAudio layer restarts;
  // every device and module made through it goes with it).
  //
  // Makes a device the server's default and waits until the server says so
  // (PipeWire's session manager takes up a default a moment after it is set).
  Status set_default_source(const std::string& name);
  Status set_default_sink(const std::string& name);

  // Kills the server at once (SIGKILL) and waits for it.
  void kill();
  // Kills the server if it runs and starts a new one on the same socket,
  // with none of the old one's modules; control() is a new client.
  Status restart();
  // The server's process, while it runs: stopping it (SIGSTOP) stalls every
  // client's streams.
  pid_t pid() const { return pid_; }
  // Every process of the sound server that runs: the server, and PipeWire's
  // own beside it.
  std::vector<pid_t> processes() const;

 private:
  explicit TestServer(ServerKind kind) : kind_(kind) {}
  Status launch_session();
  Status launch();
  // Waits until the server answers and, for PipeWire, has its defaults.
  Status connect_control(const std::string& program, std::chrono::seconds bound);
  Status wait_for_default(bool source, const std::string& name);
  Status wait_for_device(bool source, const std::string& name);
  Expected<pid_t> spawn(const std::string& program, std::vector<std::string> args) const;

  const ServerKind kind_;
  std::filesystem::path folder_;
  std::string address_;
  pid_t pid_ = -1;
  // PipeWire's session: the bus, PipeWire and WirePlumber, in start order.
  std::vector<pid_t> session_;
  std::unique_ptr<Client> control_;
};

}  // namespace orvena::coreaudio::pulse::testing
