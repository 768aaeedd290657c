/*
 * Finds output devices by name, opens streams on them and plays mono audio, copying each sample to
 * all channels of a frame. The engine's stream pulls from a ring: its callback plays silence until
 * a cushion has built up, drops what exceeds it, and waits again after an underrun, unless the
 * device's clock is driven. Playing a single take is a separate path, where the callback walks
 * through a buffer and raises flags that a blocking caller polls. Both paths take rate, channels
 * and sample format from the same configuration query.
 */
#include "engine/output.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "common/log.h"
#include "common/realtime.h"
#include "common/realtime_log.h"
#include "engine/detail/stream_formats.h"
#include "engine/device_names.h"
#include "engine/resample.h"
#include "platform/coreaudio/audio_hardware.h"

namespace orvena::engine {
namespace {

using audio_io::Data;
using audio_io::Device;
using audio_io::SampleFormat;
using audio_io::StreamError;

constexpr const char* kTarget = "orvena_engine::output";
constexpr auto relaxed = std::memory_order_relaxed;

bool has_output(const Device& device) { return detail::has_streams(device, kAudioObjectPropertyScopeOutput); }

// Visits the devices in list order until `visit` returns false. The searches below return !found
// to stop at the first match; the listings return true to go through the whole list.
template <class Visit>
void for_each_device(const audio_io::Devices& devices, Visit visit) {
  for (AudioDeviceID id : devices.ids) {
    if (!visit(Device{id, false})) return;
  }
}

// The render side of the engine's output stream.
struct RenderState {
  SpscConsumer<float> ring;
  std::shared_ptr<AtomicMetrics> metrics;
  std::shared_ptr<StreamHealth> health;
  // At least 1, ensured by build_output_stream, because the callback divides by it.
  std::size_t channels;
  std::uint32_t rate;
  std::size_t prefill;  // see output_prefill
  std::shared_ptr<coreaudio::DrivenOutput> driven;  // null: the device's clock is never driven
  // False while the cushion builds up. An underrun clears it, so the cushion is rebuilt before
  // sound resumes, except on a driven device.
  bool primed = false;
  bool played = false;  // primed once: silence from now on is a gap in what plays
};

// Fills one device buffer from the ring. At 48 kHz the prefill is 960 + 480 = 1440 frames, so a
// call for 512 frames starts playing once 1952 are available. If 2500 are there, 548 are
// discarded, 512 played, and the 1440 of the cushion stay in the ring.
template <class T>
void output_data_callback(RenderState& state, Data& data, const audio_io::OutputCallbackInfo& info) noexcept {
  RealtimeScope rt;
  const std::span<T> out = data.as_slice<T>();
  // The buffer counts samples of all channels, while the ring holds one sample per frame; from
  // here on the counts are in frames.
  const std::size_t frames = out.size() / state.channels;
  StreamHealth& health = *state.health;
  const std::uint64_t now_us = health.now_us();
  // Stored ahead of the early return below, so a device that keeps calling is seen as alive even
  // while it only gets silence.
  health.last_output_ms.store(now_us / 1000, relaxed);
  health.output_buffer_frames.store(frames, relaxed);
  // With a playback time before the callback time the difference would turn into a huge unsigned
  // number; the previous latency is kept instead.
  if (info.playback >= info.callback) {
    health.output_latency_us.store(static_cast<std::uint64_t>((info.playback.as_nanos() - info.callback.as_nanos()) / 1000),
                                   relaxed);
  }

  // Read once per call. The producer can only add frames in the meantime, so this count stays a
  // valid lower bound for the reads below.
  std::size_t available = state.ring.available();
  AtomicMetrics& metrics = *state.metrics;
  const bool driven = state.driven != nullptr && state.driven->driving();
  if (driven) {
    // The driver ticked because the ring has the audio, and its own side
    // holds the cushion: nothing to wait for.
    health.output_clock.stop_rt();
    state.primed = true;
    state.played = true;
  }
  // Taken before the block below sets `primed`, so that the clock can be told this call starts a
  // new run. A driven device never gets here unprimed.
  const bool primed_afresh = !state.primed;
  if (!state.primed) {
    if (available < frames + state.prefill) {
      std::fill(out.begin(), out.end(), audio_io::silence_value<T>());
      if (state.played) metrics.inserted_frames.fetch_add(frames, relaxed);
      health.output_clock.stop_rt();
      return;
    }
    // What piled up beyond this call and the cushion (frames that came late,
    // or before the device's first call) would be delay for good.
    const std::size_t surplus = available - frames - state.prefill;
    // Committing a chunk without copying it is what discards the surplus; the oldest frames go,
    // the newest stay.
    state.ring.commit(state.ring.read_chunk(surplus).size());
    // Tested before `played` is set below: what piled up ahead of the very first playback is not
    // counted as lost.
    if (state.played) metrics.lost_frames.fetch_add(surplus, relaxed);
    available -= surplus;
    state.primed = true;
    state.played = true;
  }
  // Placed after the surplus is dropped and before this call's own frames are committed, so the
  // total passed on is the ring position at which this buffer starts.
  if (!driven) health.output_clock.on_callback_rt(state.ring.read_total(), frames, now_us, state.rate, primed_afresh);
  // With 512 frames wanted and 300 available, the 300 still play and 212 count as inserted. A
  // driven device stays primed and resumes with whatever the next call finds.
  if (available < frames) {
    state.primed = driven;
    metrics.underruns.fetch_add(1, relaxed);
    metrics.inserted_frames.fetch_add(frames - available, relaxed);
  }
  const RingChunk<float> chunk = state.ring.read_chunk(std::min(frames, available));
  std::size_t position = 0;
  // The chunk comes in two parts, which have to be played in this order.
  for (const std::span<float> part : {chunk.first, chunk.second}) {
    for (float x : part) {
      const T value = detail::to_device<T>(x);
      // Stays inside the buffer: the chunk has at most `frames` samples, and frames * channels
      // never exceeds out.size().
      std::fill_n(out.begin() + position, state.channels, value);
      position += state.channels;
    }
  }
  state.ring.commit(chunk.size());
  // Follows the commit, so the driver is told a position that includes the frames just played.
  if (state.driven != nullptr) state.driven->set_read(state.ring.read_total());
  // Covers the frames missing in an underrun and any incomplete frame at the end. The buffer must
  // be written to its end, or the device would play whatever it held.
  std::fill(out.begin() + position, out.end(), audio_io::silence_value<T>());
}

void output_error_callback(StreamHealth& health, const StreamError& error) {
  if (error.kind == StreamError::Kind::DeviceNotAvailable) {
    health.report_error("Micro virtuel indisponible (sortie audio perdue).");
  } else {
    health.report_error("Erreur du flux de sortie : " + error.to_string());
  }
}

// The sample type is fixed here, when the stream is built, so the callback itself does not branch
// on the format. The captured pointer keeps the state alive as long as the callback exists.
template <class T>
audio_io::OutputDataCallback render_callback(std::shared_ptr<RenderState> state) {
  return [state = std::move(state)](Data& data, const audio_io::OutputCallbackInfo& info) {
    output_data_callback<T>(*state, data, info);
  };
}

// What the playback of one take shares with its render callback.
struct PlaybackState {
  // Filled before the stream is built and not modified afterwards, so the callback reads it
  // without a lock.
  std::vector<float> samples;
  std::size_t position = 0;  // render callback only
  std::size_t channels = 1;
  // Set by the render callback, polled by play_mono_blocking.
  std::atomic<bool> finished{false};
  std::atomic<bool> failed{false};
};

// `finished` is raised by the first frame that finds no sample left, not by the one that takes the
// last. With 1000 samples and calls of 500 frames, the second call uses up the take and the third
// raises the flag, so the final samples have already been handed over by then.
template <class T>
void playback_data_callback(PlaybackState& state, Data& data) noexcept {
  RealtimeScope rt;
  const std::span<T> out = data.as_slice<T>();
  for (std::size_t start = 0; start < out.size(); start += state.channels) {
    float x = 0.0f;
    if (state.position < state.samples.size()) {
      x = state.samples[state.position++];
    } else {
      state.finished.store(true, std::memory_order_release);
    }
    const T value = detail::to_device<T>(x);
    // The min keeps an incomplete last frame from writing past the buffer.
    std::fill(out.begin() + start, out.begin() + std::min(start + state.channels, out.size()), value);
  }
}

template <class T>
audio_io::OutputDataCallback playback_callback(std::shared_ptr<PlaybackState> state) {
  return [state = std::move(state)](Data& data, const audio_io::OutputCallbackInfo&) {
    playback_data_callback<T>(*state, data);
  };
}

Error unsupported_format(SampleFormat format) {
  return Error("Format de sortie non pris en charge : " + std::string(audio_io::sample_format_name(format)));
}

}  // namespace

// The ring swings by a whole 10 ms frame between two of the pipeline's
// pushes, and an input that arrives late (a sound server's source is 15-17 ms
// late now and then) holds the next push back: 20 ms above that swing keeps
// such a delay inaudible.
std::size_t output_prefill(std::uint32_t rate) { return rate / 50 + rate / 100; }

// About what the sound server's buffer of the published microphone held
// beside the ring before the driver's side held it all: with the pipeline's
// own 15 ms the driver's side holds 30-40 ms, against the 30-40 ms a loaded
// machine holds every thread off now and then. Each 5 ms more would cost
// every user 5 ms of delay.
std::size_t driven_output_share(std::uint32_t rate) { return rate / 200 * 3; }

// Without a name, takes the system default. Otherwise the name is matched as a case-sensitive
// substring and the first hit wins, devices with output streams being tried before the rest.
Expected<Device> find_output_device(const std::optional<std::string>& name) {
  if (!name) {
    if (auto device = audio_io::default_output_device()) return *device;
    return Error("No default output device");
  }
  auto devices = audio_io::Devices::create();
  if (!devices) return Error("Failed to enumerate output devices", devices.error().to_error());

  std::optional<Device> found;
  for_each_device(*devices, [&](const Device& device) {
    if (!has_output(device)) return true;
    auto device_name = device.name();
    // A device whose name cannot be read is passed over instead of ending the search.
    if (device_name && device_name->find(*name) != std::string::npos) found = device;
    return !found;
  });
  if (!found) {
    // Second pass: a device of any kind, so a name known only to an input-only
    // device is still found.
    if (auto again = audio_io::Devices::create()) {
      for_each_device(*again, [&](const Device& device) {
        auto device_name = device.name();
        if (device_name && device_name->find(*name) != std::string::npos) found = device;
        return !found;
      });
    }
  }
  if (!found) return Error("Micro virtuel introuvable ('" + *name + "'). Installez-le depuis ORVENA.");
  return *found;
}

// Returns the matching keyword, not the device's full name; that is enough for find_output_device,
// which matches substrings.
std::optional<std::string> find_virtual_cable() {
  auto devices = audio_io::Devices::create();
  if (!devices) return std::nullopt;
  std::vector<std::string> names;
  for_each_device(*devices, [&](const Device& device) {
    if (auto name = device.name()) names.push_back(std::move(*name));
    return true;
  });
  // Keywords form the outer loop, so their order decides which cable is preferred, whatever the
  // order of the devices.
  for (const char* keyword : {"ORVENA Output", "VB-Cable", "BlackHole 2ch"}) {
    if (std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.find(keyword) != std::string::npos; })) {
      return std::string(keyword);
    }
  }
  return std::nullopt;
}

// When the query fails, only a device named "ORVENA Output" gets a fixed configuration of 2
// channels at 48000 Hz in F32. For other devices, and for one whose name cannot be read, the error
// is returned.
Expected<audio_io::SupportedStreamConfig> default_output_config(const Device& device) {
  auto config = audio_io::default_config(device, kAudioObjectPropertyScopeOutput);
  audio_io::SupportedStreamConfig result;
  if (config) {
    result = *config;
  } else {
    auto name = device.name();
    if (!name || name->find("ORVENA Output") == std::string::npos) {
      return Error("Failed to query default output config", config.error().to_error());
    }
    ORVENA_DEBUG(kTarget, "default_output_config: " + config.error().to_string() + " — configuration du pilote ORVENA");
    result = audio_io::SupportedStreamConfig{2, 48000, audio_io::SupportedBufferSize::Unknown(), SampleFormat::F32};
  }
  ORVENA_INFO(kTarget, "Output device config", log::field("rate", result.sample_rate),
              log::field("channels", result.channels),
              log::field("format", audio_io::sample_format_name(result.sample_format)));
  return result;
}

// Takes over the ring's consumer end, which moves into the state owned by the render callback.
// play() is not called here, so starting the stream is left to the caller.
Expected<BuiltStream> build_output_stream(const Device& device, SpscConsumer<float> ring,
                                          std::shared_ptr<AtomicMetrics> metrics,
                                          std::shared_ptr<StreamHealth> health,
                                          std::shared_ptr<coreaudio::DrivenOutput> driven) {
  auto config = default_output_config(device);
  if (!config) return std::move(config).error();
  ORVENA_INFO(kTarget, "Building output stream", log::field("channels", config->channels));
  const audio_io::StreamConfig stream_config{config->channels, config->sample_rate, audio_io::BufferSize::Default()};

  // `health` is copied, not moved, because the error callback below captures it too.
  auto state = std::make_shared<RenderState>(RenderState{std::move(ring), std::move(metrics), health,
                                                         std::max<std::size_t>(config->channels, 1),
                                                         config->sample_rate, output_prefill(config->sample_rate),
                                                         std::move(driven)});
  auto callback = detail::for_stream_format(config->sample_format, [&](auto type) {
    return render_callback<typename decltype(type)::type>(state);
  });
  if (!callback) return unsupported_format(config->sample_format);
  auto stream = audio_io::build_output_stream_raw(device, stream_config, config->sample_format, std::move(*callback),
                                                  [health](StreamError error) { output_error_callback(*health, error); });
  if (!stream) return Error("Failed to build output stream", stream.error().to_error());
  return BuiltStream{std::move(*stream), stream_config};
}

// Adds the device latency and the safety offset, both in frames, and converts the sum: 480 + 48
// frames at 48000 Hz give 11000 us. A property that cannot be read adds nothing, and a rate of 0
// returns 0 before the division.
std::uint64_t output_device_latency_us(const Device& device, std::uint32_t rate) {
  if (rate == 0) return 0;
  std::uint64_t frames = 0;
  for (const AudioObjectPropertySelector selector : {kAudioDevicePropertyLatency, kAudioDevicePropertySafetyOffset}) {
    const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeOutput, kAudioObjectPropertyElementMain};
    UInt32 value = 0;
    UInt32 size = sizeof value;
    if (AudioObjectGetPropertyData(device.audio_device_id, &address, 0, nullptr, &size, &value) == kAudioHardwareNoError &&
        size == sizeof value) {
      frames += value;
    }
  }
  return frames * 1'000'000 / rate;
}

// Devices without a readable name are left out, and equal names are listed as often as they occur.
Expected<std::vector<std::string>> list_output_devices() {
  auto devices = audio_io::Devices::create();
  if (!devices) return Error("Failed to enumerate output devices", devices.error().to_error());
  std::vector<std::string> names;
  for_each_device(*devices, [&](const Device& device) {
    if (!has_output(device)) return true;
    if (auto name = device.name()) names.push_back(std::move(*name));
    return true;
  });
  return names;
}

// Returns the first device with output streams whose name is not judged virtual. An empty result
// can also mean that the enumeration failed.
std::optional<Device> find_real_output_device() {
  auto devices = audio_io::Devices::create();
  if (!devices) return std::nullopt;
  std::optional<Device> found;
  for_each_device(*devices, [&](const Device& device) {
    if (!has_output(device)) return true;
    auto name = device.name();
    if (!is_virtual_name(name ? *name : std::string())) found = device;
    return !found;
  });
  return found;
}

// Takes samples at 48000 Hz, converts them to the device's rate and blocks the calling thread
// until the take is played, the stream reports an error or the deadline passes.
Status play_mono_blocking(const Device& device, std::span<const float> samples) {
  auto config = default_output_config(device);
  if (!config) return std::move(config).error();
  auto converted = resample_buffer(samples, 48000, config->sample_rate);
  if (!converted) return std::move(converted).error();

  auto state = std::make_shared<PlaybackState>();
  state->samples = std::move(*converted);
  state->channels = std::max<std::size_t>(config->channels, 1);
  // Counted after resampling, as the deadline divides it by the device's rate.
  const std::size_t count = state->samples.size();

  auto callback = detail::for_stream_format(config->sample_format, [&](auto type) {
    return playback_callback<typename decltype(type)::type>(state);
  });
  if (!callback) return unsupported_format(config->sample_format);
  const audio_io::StreamConfig stream_config{config->channels, config->sample_rate, audio_io::BufferSize::Default()};
  auto stream = audio_io::build_output_stream_raw(device, stream_config, config->sample_format, std::move(*callback),
                                                  [state](StreamError error) {
                                                    // May run on the device's I/O thread.
                                                    ORVENA_RT_ERROR(kTarget, "Playback error: {}", error.to_string());
                                                    state->failed.store(true, std::memory_order_release);
                                                  });
  if (!stream) return Error("Failed to build playback stream", stream.error().to_error());
  if (auto played = stream->play(); !played) return Error("Failed to start playback", played.error().to_error());
  ORVENA_INFO(kTarget, "Playback started", log::field("samples", count), log::field("rate", config->sample_rate));

  // The length of the take plus 2 s of margin: 96000 samples at 48000 Hz give 4 s. The cast is
  // needed because a duration in double does not convert implicitly to the clock's integer ticks.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(
                            static_cast<double>(count) / static_cast<double>(config->sample_rate) + 2.0));
  while (true) {
    // Checked before `failed`, so an error that arrives once the take has been used up does not
    // turn it into a failure.
    if (state->finished.load(std::memory_order_acquire)) break;
    if (state->failed.load(std::memory_order_acquire)) return Error("Sortie audio indisponible pendant la lecture.");
    // A device that stops asking for samples has not played the take.
    if (std::chrono::steady_clock::now() > deadline) return Error(std::string(kPlaybackStalledText));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // `finished` means the samples were handed to the device, not that they were heard. The pause
  // lets the last buffers play before the local stream is destroyed on return.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return {};
}

}  // namespace orvena::engine
