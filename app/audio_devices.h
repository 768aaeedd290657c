// The audio devices the program runs on, installed once at start before the
// engine looks for any, and kept until the program ends:
//   - the desktop's sound server (PulseAudio, or PipeWire's PulseAudio
//     server) when one is reachable: its sources and sinks are the devices,
//     and the driver's "ORVENA Microphone" is published into it so that every
//     program can record it;
//   - otherwise the simulated devices of this machine (or the set named by
//     ORVENA_SIM_DEVICES).
// Either way the virtual microphone driver is loaded by the audio-server
// stand-in from ORVENA_HAL_PLUGINS or the build's folder.
//
// ORVENA_AUDIO_DEVICES forces the choice: "pulse" (failing when no server is
// reachable) or "simulated". The server is the one libpulse finds
// (PULSE_SERVER, client.conf, the user's socket); none is ever spawned.
//
//   auto devices = install_audio_devices();
//   if (!devices) { ...fatal... }
//   ... run the engine ...
//   // leaving scope removes what was published in the sound server
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "platform/audioserver/plug_in_device_provider.h"
#include "platform/audioserver/sound_server_microphone.h"
#include "platform/coreaudio/pulse/pulse_device_provider.h"

namespace orvena::app {

enum class DeviceSet { kSoundServer, kSimulated };

struct AudioDevices {
  DeviceSet set = DeviceSet::kSimulated;
  std::shared_ptr<audioserver::PlugInDeviceProvider> plug_ins;
  std::shared_ptr<coreaudio::pulse::PulseDeviceProvider> sound_server;  // kSoundServer only
  // Null when there is nothing to publish; while the server refuses it (or
  // is away), it keeps trying (published->published() tells).
  std::unique_ptr<audioserver::SoundServerMicrophone> published;
};

// The real-time priority of the threads that run the sound server's stream
// callbacks, the published microphone's feed among them: they run the
// devices' I/O cycles (as the HAL's I/O threads do, at priority 80) and must
// not wait behind the pipeline thread (75).
inline constexpr int kSoundServerThreadPriority = 80;

// How the published path runs beside a sound server. The defaults are the
// program's; benchmarks try others.
struct SoundServerTuning {
  // The driver devices' cycle: the loop-back's delay is two of them. With
  // 1 ms cycles the recording of the published microphone comes about 4 ms
  // sooner than with 2.5 ms ones, for 0.3 % of a core more on the feed's
  // thread.
  UInt32 driver_cycle_frames = 48;
  // The published feed's buffer in the server and its smallest request.
  std::uint32_t feed_buffer_frames = 4800;
  std::uint32_t feed_request_frames = 240;
};

// What ORVENA_AUDIO_DEVICES asks for: a set, or none (choose by reachability).
// An unknown value is an error.
Expected<std::optional<DeviceSet>> forced_device_set(const char* value);

// `microphone_changed` runs, on a thread of the sound-server layer, each
// time "ORVENA Microphone" left the server (false) or is in it again (true)
// after the start, once the device layer has followed.
Expected<AudioDevices> install_audio_devices(const SoundServerTuning& tuning = {},
                                             std::function<void(bool published)> microphone_changed = {});

}  // namespace orvena::app
