// The engine's output side: finds the device that receives the cleaned
// signal (normally the loop-back device "ORVENA Output"), builds the render
// stream that drains the pipeline's playback ring into it, lists outputs,
// picks a real speaker for the receive path, and plays a take to the end.
//
//   auto keyword = find_virtual_cable();                 // "ORVENA Output"
//   auto device = find_output_device(*keyword);
//   auto built = build_output_stream(*device, std::move(consumer), metrics, health);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio-io/device.h"
#include "audio-io/stream.h"
#include "common/error.h"
#include "common/spsc_ring.h"
#include "engine/health.h"
#include "engine/metrics.h"
#include "platform/coreaudio/driven_output.h"

namespace orvena::engine {

struct BuiltStream {
  audio_io::Stream stream;
  audio_io::StreamConfig config;
};

// No name: the system default output. A name: the first device with output
// whose name contains it (case-sensitive), else the first device of any kind.
Expected<audio_io::Device> find_output_device(const std::optional<std::string>& name);

// "ORVENA Output", else "VB-Cable", else "BlackHole 2ch" — the keyword itself —
// when some device's name contains it; none otherwise.
std::optional<std::string> find_virtual_cable();

// The device's default output configuration; the loop-back driver's device
// falls back to 48 kHz, stereo, F32 when it cannot be read.
Expected<audio_io::SupportedStreamConfig> default_output_config(const audio_io::Device& device);

// The cushion (samples at `rate`) the render stream waits for in the ring
// before it plays, at the start and after the ring ran dry.
std::size_t output_prefill(std::uint32_t rate);

// What the ring and the driver's side are to hold together (in frames at
// `rate`) beyond the device's buffer while the device's clock is driven: the
// driver keeps all of it on its listener's side, where it rides out a stall
// of the machine or of the sound server.
std::size_t driven_output_share(std::uint32_t rate);

// A playing render stream fed from the playback ring. `driven`: the device's
// (device_driven_output()), null when its clock is never driven; while it is
// driven the driver ticks no further than the ring has audio ready and
// primes its own side, so the stream never waits for a cushion.
Expected<BuiltStream> build_output_stream(const audio_io::Device& device, SpscConsumer<float> ring,
                                          std::shared_ptr<AtomicMetrics> metrics,
                                          std::shared_ptr<StreamHealth> health,
                                          std::shared_ptr<coreaudio::DrivenOutput> driven = nullptr);

// What the device adds once it has taken a buffer, in microseconds at
// `rate`: its output latency and safety offset (0 when it does not say).
std::uint64_t output_device_latency_us(const audio_io::Device& device, std::uint32_t rate);

// Names of every device with output, virtual ones included.
Expected<std::vector<std::string>> list_output_devices();

// The first device with output whose name holds no loop-back keyword.
std::optional<audio_io::Device> find_real_output_device();

// Plays mono 48 kHz samples on the device and returns once they have played.
// A device that has not asked for the end 2 s after it should have gives
// kPlaybackStalledText.
Status play_mono_blocking(const audio_io::Device& device, std::span<const float> samples);

inline constexpr const char* kPlaybackStalledText =
    "La lecture n'a pas pu se terminer : la sortie audio ne répond plus.";

}  // namespace orvena::engine
