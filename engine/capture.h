// The engine's capture side: which microphone to record (real devices are
// told apart from loop-back ones by name), the capture stream that reduces
// each device buffer to mono f32 and pushes it into the capture ring, and the
// bounded mono recorder used by calibration and the test take.
//
//   auto device = find_input_device(settings.input_device);
//   auto built = build_input_stream(*device, std::move(producer), metrics, health, ChannelMode::average());
//
//   auto recorder = MonoRecorder::start(*device, ChannelMode::average(), 15.0f);
//   ... wait ...
//   std::vector<float> take_48k = std::move(*recorder).finish();
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio-io/device.h"
#include "audio-io/property_listener.h"
#include "audio-io/stream.h"
#include "common/error.h"
#include "common/spsc_ring.h"
#include "engine/health.h"
#include "engine/metrics.h"
#include "engine/output.h"
#include "engine/settings.h"

namespace orvena::engine {

// With a name: the input device of exactly that name. Without: the system
// default input unless its name is virtual, then the first real input.
Expected<audio_io::Device> find_input_device(const std::optional<std::string>& name);
// Names of the input devices that are not virtual / that are virtual, the
// program's own left out (cleaning its own output would be no use). The
// system default input comes first, so that a fresh start, which takes the
// first name, cleans the desktop's default microphone; the others keep the
// system's order.
Expected<std::vector<std::string>> list_input_devices();
Expected<std::vector<std::string>> list_virtual_input_devices();

// The mode a stream really applies: a valid Single stays; otherwise three or
// more channels take channel 0 (interfaces are never averaged), else Average.
ChannelMode resolve_channel_mode(ChannelMode requested, std::uint16_t channels);

Expected<audio_io::SupportedStreamConfig> default_input_config(const audio_io::Device& device);

// A running capture stream feeding the capture ring.
Expected<BuiltStream> build_input_stream(const audio_io::Device& device, SpscProducer<float> ring,
                                         std::shared_ptr<AtomicMetrics> metrics, std::shared_ptr<StreamHealth> health,
                                         ChannelMode mode);

// Records at most a given duration of mono samples from a device on a stream
// of its own, independent of the running engine. Losing the device during
// the take is its error, also for the system default device (whose stream
// the stream layer does not watch).
class MonoRecorder {
 public:
  static Expected<MonoRecorder> start(const audio_io::Device& device, ChannelMode mode, float max_seconds);

  // The first stream error, if any.
  std::optional<std::string> error() const;
  // True once the take holds its full duration.
  bool is_full() const { return shared_->full.load(std::memory_order_acquire); }
  std::uint32_t sample_rate() const { return sample_rate_; }
  // Stops the capture and returns the take converted to 48 kHz.
  // Fails only for a device that reports a rate of 0 Hz.
  Expected<std::vector<float>> finish() &&;

  struct Shared {
    std::mutex samples_mutex;
    std::vector<float> samples;
    std::atomic<bool> full{false};
    mutable std::mutex error_mutex;
    std::optional<std::string> first_error;
  };

 private:
  MonoRecorder(audio_io::Stream stream, std::shared_ptr<Shared> shared, std::uint32_t sample_rate,
               std::unique_ptr<audio_io::PropertyListener> device_lost)
      : stream_(std::move(stream)),
        shared_(std::move(shared)),
        sample_rate_(sample_rate),
        device_lost_(std::move(device_lost)) {}

  std::optional<audio_io::Stream> stream_;
  std::shared_ptr<Shared> shared_;
  std::uint32_t sample_rate_;
  // Watches a default device's liveness; null for the others.
  std::unique_ptr<audio_io::PropertyListener> device_lost_;
};

}  // namespace orvena::engine
