// The ORVENA program. The application shell (window, status item, commands)
// comes later; until then the program starts logging as the shell will,
// brings up the audio devices of this machine — simulated devices, plus the
// virtual microphone driver loaded by the audio-server stand-in — and runs the
// audio engine until it is interrupted.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/log.h"
#include "engine/engine.h"
#include "platform/audioserver/plug_in_device_provider.h"
#include "platform/coreaudio/device_provider.h"
#include "platform/coreaudio/sim/sim_config.h"
#include "platform/coreaudio/sim/simulated_system.h"

namespace {

using namespace orvena;

volatile std::sig_atomic_t g_interrupted = 0;

// The simulated devices (ORVENA_SIM_DEVICES or the built-in set, without its
// own loop-back pair: the driver provides "ORVENA Output" and "ORVENA
// Microphone") and the plug-in folder (ORVENA_HAL_PLUGINS or the build's).
Status install_devices() {
  coreaudio::sim::SimulatedSystemConfig config = coreaudio::sim::builtin_config();
  if (const char* path = std::getenv("ORVENA_SIM_DEVICES"); path != nullptr && *path != '\0') {
    auto loaded = coreaudio::sim::load_sim_config(path);
    if (!loaded) return Error("Cannot read ORVENA_SIM_DEVICES", std::move(loaded).error());
    config = std::move(*loaded);
  }
  config.loopback = false;
  auto simulated = coreaudio::sim::SimulatedSystem::create(config);
  if (!simulated) return Error("Cannot create the simulated devices", std::move(simulated).error());

  const char* folder = std::getenv("ORVENA_HAL_PLUGINS");
  auto plug_ins = std::make_shared<audioserver::PlugInDeviceProvider>(
      audioserver::AudioServerSettings{.plug_in_folder = folder != nullptr ? folder : ORVENA_DEFAULT_HAL_PLUGINS});
  coreaudio::install_providers({std::shared_ptr<coreaudio::DeviceProvider>(std::move(*simulated)), plug_ins});
  return {};
}

}  // namespace

int main() {
  const bool colours = log::colours_from_env_value(std::getenv("NO_COLOR"));
  const log::Filter filter = log::Filter::from_env_value(std::getenv("ORVENA_LOG"));
  if (const Status installed = log::install(std::make_shared<log::StdoutSink>(colours), filter); !installed) {
    std::fprintf(stderr, "Unable to install global subscriber: %s\n", installed.error().chain().c_str());
    return 101;
  }
  ORVENA_INFO("orvena", "ORVENA v0.3.4 starting");

  if (const Status devices = install_devices(); !devices) {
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
  return 0;  // the engine stops as it goes out of scope
}
