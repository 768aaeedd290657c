// A private sound server for tests and benchmarks: a PulseAudio daemon of its
// own, on a unix socket in a temporary folder, anonymous authentication,
// none of the user's configuration or state, no module but those asked for.
// Like a desktop's, it runs its devices' threads at real-time priority when
// the system lets it (as root it does). The destructor stops it and removes
// the folder.
//
//   auto server = TestServer::start();
//   ASSERT_TRUE(server) << server.error().chain();
//   auto mic = (*server)->add_test_microphone("Test Microphone");
//   auto provider = PulseDeviceProvider::connect((*server)->client_settings());
//   ...
//   (*server)->kill();   // the server dies mid-run
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/error.h"
#include "platform/coreaudio/pulse/pulse_client.h"

namespace orvena::coreaudio::pulse::testing {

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
  // Fails when the daemon cannot be started or does not answer within 10 s.
  static Expected<std::unique_ptr<TestServer>> start();
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // "unix:<folder>/native".
  const std::string& address() const { return address_; }
  ClientSettings client_settings(std::string name = "orvena-test") const;
  // The tests' own client (a second client beside the one under test), its
  // loop at real-time priority where the system allows.
  Client& control() { return *control_; }

  Expected<TestMicrophone> add_test_microphone(const std::string& description, std::uint32_t rate = 48000,
                                               std::uint32_t channels = 1);
  // A null sink standing for speakers, named by its description, of the
  // class of sound cards' devices (a null sink of its own class is a virtual
  // cable, see pulse_device_provider.h).
  Expected<std::uint32_t> add_speakers(const std::string& id, const std::string& description,
                                       std::uint32_t rate = 48000);

  // Kills the daemon at once (SIGKILL) and waits for it.
  void kill();
  // Kills the daemon if it runs and starts a new one on the same socket,
  // with none of the old one's modules; control() is a new client.
  Status restart();
  // The daemon's process, while it runs.
  pid_t pid() const { return pid_; }

 private:
  TestServer() = default;
  Status launch();

  std::filesystem::path folder_;
  std::string address_;
  pid_t pid_ = -1;
  std::unique_ptr<Client> control_;
};

}  // namespace orvena::coreaudio::pulse::testing
