#include "app/audio_devices.h"

#include <cstdlib>
#include <memory>

#include "platform/audioserver/plug_in_device_provider.h"
#include "platform/coreaudio/device_provider.h"
#include "platform/coreaudio/sim/sim_config.h"
#include "platform/coreaudio/sim/simulated_system.h"

namespace orvena::app {

// The simulated devices come without their own loop-back pair: the driver
// provides "ORVENA Output" and "ORVENA Microphone".
Status install_audio_devices() {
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

}  // namespace orvena::app
