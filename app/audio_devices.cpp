/*
 * Chooses between the sound server and the simulated devices, installs the chosen provider
 * together with the plug-in provider, and returns both to the caller. The environment is read
 * first, because a forced simulated set must not try to connect. On the server path the providers
 * are installed before the microphone is published, and the outcome of publishing is then passed
 * back to the server provider. A microphone that cannot be published is logged and does not fail
 * the start.
 */
#include "app/audio_devices.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "app/driver/driver_settings.h"
#include "common/log.h"
#include "platform/coreaudio/device_provider.h"
#include "platform/coreaudio/sim/sim_config.h"
#include "platform/coreaudio/sim/simulated_system.h"

namespace orvena::app {
namespace {

constexpr const char* kTarget = "orvena::audio_devices";

// Without `buffer_frames` the settings keep their own default cycle.
std::shared_ptr<audioserver::PlugInDeviceProvider> make_plug_ins(std::optional<UInt32> buffer_frames = {}) {
  audioserver::AudioServerSettings settings{.plug_in_folder = driver::default_plug_in_folder()};
  if (buffer_frames) settings.buffer_frame_size = *buffer_frames;
  return std::make_shared<audioserver::PlugInDeviceProvider>(std::move(settings));
}

// The simulated devices come without their own loop-back pair: the driver
// provides "ORVENA Output" and "ORVENA Microphone".
Expected<AudioDevices> install_simulated() {
  coreaudio::sim::SimulatedSystemConfig config = coreaudio::sim::builtin_config();
  // A variable that is set but empty counts as unset. A file that cannot be loaded is an error,
  // with no return to the built-in set.
  if (const char* path = std::getenv("ORVENA_SIM_DEVICES"); path != nullptr && *path != '\0') {
    auto loaded = coreaudio::sim::load_sim_config(path);
    if (!loaded) return Error("Cannot read ORVENA_SIM_DEVICES", std::move(loaded).error());
    config = std::move(*loaded);
  }
  // Set after the file is loaded, so a configuration file cannot bring the loop-back pair back
  // beside the driver's own.
  config.loopback = false;
  auto simulated = coreaudio::sim::SimulatedSystem::create(config);
  if (!simulated) return Error("Cannot create the simulated devices", std::move(simulated).error());
  AudioDevices devices{.set = DeviceSet::kSimulated, .plug_ins = make_plug_ins()};
  coreaudio::install_providers({std::shared_ptr<coreaudio::DeviceProvider>(std::move(*simulated)), devices.plug_ins});
  ORVENA_INFO(kTarget, "Using simulated audio devices");
  return devices;
}

// Beside the sound server the driver's devices cycle in short steps (the
// loop-back's delay is two of them); the simulated set keeps the audio
// server's own default.
AudioDevices install_sound_server(std::shared_ptr<coreaudio::pulse::PulseDeviceProvider> sound_server,
                                  const SoundServerTuning& tuning, std::function<void(bool)> microphone_changed) {
  AudioDevices devices{.set = DeviceSet::kSoundServer,
                       .plug_ins = make_plug_ins(tuning.driver_cycle_frames),
                       .sound_server = sound_server};
  coreaudio::install_providers({sound_server, devices.plug_ins});
  ORVENA_INFO(kTarget, "Using the sound server's audio devices");
  // Only the program's own publication stands for the driver's microphone
  // in the server; a default that is it (left by a run that was killed and
  // taken up again) makes the driver's device the default.
  auto follow = [provider = sound_server.get()](bool published) {
    // The name is set before the defaults are followed, so that step already works with the
    // current publication. The lambda holds a raw pointer and does not keep the provider alive;
    // AudioDevices does, and its `published` member, declared last, is destroyed before
    // `sound_server`.
    provider->set_own_published_source(published ? audioserver::SoundServerMicrophone::kSourceName : "");
    provider->follow_server_defaults();
  };
  auto published = audioserver::SoundServerMicrophone::publish(
      {.client = {.name = "ORVENA Microphone",
                  .realtime_priority = kSoundServerThreadPriority,
                  .thread_name = "orvena-mic-feed"},
       .server_buffer_frames = tuning.feed_buffer_frames,
       .request_frames = tuning.feed_request_frames,
       .changed =
           [follow, microphone_changed = std::move(microphone_changed)](bool now) {
             follow(now);
             // Calling an empty std::function would throw, and the parameter is empty by default.
             if (microphone_changed) microphone_changed(now);
           }});
  if (!published) {
    ORVENA_WARN(kTarget, "Other programs cannot record the virtual microphone",
                log::field("error", published.error().chain()));
    // The defaults must be followed even with no microphone to publish; `published` stays null in
    // the returned devices.
    follow(false);
    return devices;
  }
  devices.published = std::move(*published);
  // The starting state is passed on by hand and goes only to the provider: `microphone_changed` is
  // not called here, since it tells of changes after the start.
  follow(devices.published->published());
  // Publishing can succeed as an object while the server still refuses the source. The object is
  // kept, because it is what tries again.
  if (const std::optional<Error> refused = devices.published->last_error()) {
    ORVENA_WARN(kTarget, "Other programs cannot record the virtual microphone yet: it is tried again",
                log::field("error", refused->chain()));
  }
  return devices;
}

}  // namespace

// There are three outcomes: an error, an empty optional for no preference (null or empty text), or
// a set. The match is exact, so "Pulse" is an error.
Expected<std::optional<DeviceSet>> forced_device_set(const char* value) {
  const std::string text = value == nullptr ? "" : value;
  if (text.empty()) return std::optional<DeviceSet>();
  if (text == "pulse") return std::optional<DeviceSet>(DeviceSet::kSoundServer);
  if (text == "simulated") return std::optional<DeviceSet>(DeviceSet::kSimulated);
  return Error("ORVENA_AUDIO_DEVICES must be \"pulse\" or \"simulated\", not \"" + text + "\"");
}

Expected<AudioDevices> install_audio_devices(const SoundServerTuning& tuning,
                                             std::function<void(bool)> microphone_changed) {
  auto forced = forced_device_set(std::getenv("ORVENA_AUDIO_DEVICES"));
  if (!forced) return std::move(forced).error();
  // An empty optional compares unequal to any set, so with nothing forced both this test and the
  // later one for kSoundServer are false.
  if (*forced == DeviceSet::kSimulated) return install_simulated();

  auto sound_server = coreaudio::pulse::PulseDeviceProvider::connect(
      {.name = "ORVENA", .realtime_priority = kSoundServerThreadPriority});
  if (sound_server) return install_sound_server(std::move(*sound_server), tuning, std::move(microphone_changed));
  // Reached only when the connection failed. A forced "pulse" reports that failure instead of
  // quietly running on simulated devices.
  if (*forced == DeviceSet::kSoundServer) {
    return Error("ORVENA_AUDIO_DEVICES=pulse, but no sound server is reachable", std::move(sound_server).error());
  }
  ORVENA_INFO(kTarget, "No sound server reachable", log::field("error", sound_server.error().chain()));
  return install_simulated();
}

}  // namespace orvena::app
