// The ORVENA program. The application shell (window, status item, commands)
// comes later; until then the program starts logging as the shell will,
// brings up the audio devices of this machine — the desktop sound server's, or
// simulated ones, plus the virtual microphone driver loaded by the
// audio-server stand-in — and runs the audio engine until it is interrupted.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/audio_devices.h"
#include "common/log.h"
#include "engine/engine.h"

namespace {

using namespace orvena;

volatile std::sig_atomic_t g_interrupted = 0;

}  // namespace

int main() {
  const bool colours = log::colours_from_env_value(std::getenv("NO_COLOR"));
  const log::Filter filter = log::Filter::from_env_value(std::getenv("ORVENA_LOG"));
  if (const Status installed = log::install(std::make_shared<log::StdoutSink>(colours), filter); !installed) {
    std::fprintf(stderr, "Unable to install global subscriber: %s\n", installed.error().chain().c_str());
    return 101;
  }
  ORVENA_INFO("orvena", "ORVENA v0.3.4 starting");

  auto devices = app::install_audio_devices();
  if (!devices) {
    std::fprintf(stderr, "Failed to set up audio devices: %s\n", devices.error().chain().c_str());
    return 101;
  }
  engine::Engine engine(engine::EngineSettings{});
  if (const Status started = engine.start(); !started) {
    std::fprintf(stderr, "%s\n", started.error().chain().c_str());
    return 1;
  }
  std::signal(SIGINT, [](int) { g_interrupted = 1; });
  std::signal(SIGTERM, [](int) { g_interrupted = 1; });
  while (g_interrupted == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;  // the engine stops as it goes out of scope, then the devices' set-up is undone
}
