// The simulated device set as a JSON file, so a user can describe the
// devices without rebuilding (ORVENA_SIM_DEVICES=/path/devices.json):
//
//   {
//     "loopback": true,
//     "devices": [
//       {"name": "USB Microphone", "input_channels": 1, "sample_rate": 48000,
//        "rates": [44100, 48000, [8000, 96000]], "format": "I16",
//        "buffer_frames": 512, "buffer_frame_range": [32, 4096], "transport": "usb ",
//        "default_input": true, "drift_ppm": 0,
//        "source": {"type": "wav", "path": "/home/me/take.wav"}},
//       {"name": "Speakers", "output_channels": 2, "default_output": true,
//        "sink": {"type": "wav", "path": "/tmp/played.wav"}}
//     ]
//   }
//
// Rates are single numbers or [minimum, maximum] ranges. Formats: F32, I16,
// I24, I32. Transports are four-char codes ("bltn", "usb ", "blue", "virt"
// ...). Sources: voice (built-in synthetic speech in noise), tone
// (frequency, level), noise (level), silence, wav (path). Sinks: discard,
// memory (seconds), wav (path). Every member but "name" is optional.
//
// Every number is checked on load: channels 0 to 64 (at least one), rates
// 8000 to 384000 Hz, buffer sizes whole numbers from 1 to 16384 inside their
// range, drift within ±10000 ppm, a tone up to 192 kHz, levels 0 to 1, sink
// seconds 0 to 3600 (a memory sink keeping at most 2^26 samples). An error
// names the device and the member ("sink.seconds: must be ...").
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/coreaudio/sim/simulated_system.h"

namespace orvena::coreaudio::sim {

Expected<SimulatedSystemConfig> parse_sim_config(std::string_view json_text);
Expected<SimulatedSystemConfig> load_sim_config(const std::string& path);

}  // namespace orvena::coreaudio::sim
