/*
 * Turns a microphone into mono float samples along two separate paths. Both settle the channel
 * mode against the device's real channel count and pick a callback for its sample format once,
 * when the stream is built. The live path writes each buffer into a single-producer ring and drops
 * what does not fit; the recorder appends to a vector reserved beforehand and stops at its
 * capacity. Callbacks reach the rest of the program through shared state: atomics, the ring, and
 * the two mutexes of MonoRecorder::Shared.
 */
#include "engine/capture.h"

#include <cmath>
#include <limits>

#include "common/log.h"
#include "common/realtime.h"
#include "common/realtime_log.h"
#include "common/saturating_cast.h"
#include "engine/detail/stream_formats.h"
#include "engine/device_names.h"
#include "engine/resample.h"

namespace orvena::engine {
namespace {

using audio_io::Data;
using audio_io::Device;
using audio_io::SampleFormat;
using audio_io::StreamError;

constexpr const char* kTarget = "orvena_engine::capture";
constexpr auto relaxed = std::memory_order_relaxed;

bool has_input(const Device& device) { return detail::has_streams(device, kAudioObjectPropertyScopeInput); }

Error enumeration_failed(const audio_io::DevicesError& error) {
  return Error("Failed to enumerate input devices", error.to_error());
}

// One frame of `channels` interleaved samples to one mono sample; a result
// that is not finite is written as silence.
template <class T>
float mono_of(const T* frame, std::size_t channels, ChannelMode mode) noexcept {
  float value;
  if (mode.kind == ChannelMode::Kind::Single) {
    // The index is not checked here. It relies on resolve_channel_mode, which lets a Single mode
    // through only when its channel exists.
    value = detail::from_device(frame[mode.channel]);
  } else {
    // Negative zero is the exact identity of float addition: starting from +0.0 would turn a sum
    // of -0.0 samples into +0.0.
    float sum = -0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += detail::from_device(frame[c]);
    value = sum / static_cast<float>(channels);
  }
  return std::isfinite(value) ? value : 0.0f;
}

// Owned by the stream's callback through a shared_ptr. The ring producer is moved in, which leaves
// the callback as the ring's one writer. channels is a divisor and must be at least 1;
// build_input_stream ensures that.
struct CaptureState {
  ChannelMode mode;
  std::shared_ptr<StreamHealth> health;
  SpscProducer<float> ring;
  std::shared_ptr<AtomicMetrics> metrics;
  std::size_t channels;
};

// Converts one device buffer straight into the ring's free slots, with no intermediate buffer.
// When the ring is short of space it keeps the start of the buffer and drops the rest instead of
// waiting for the reader.
template <class T>
void input_data_callback(CaptureState& state, const Data& data, const audio_io::InputCallbackInfo& info) noexcept {
  RealtimeScope rt;
  const std::span<const T> in = data.as_slice<const T>();
  const std::size_t frames = in.size() / state.channels;
  state.health->input_buffer_frames.store(frames, relaxed);
  // A capture time later than the callback time would give a negative difference, meaningless as
  // an unsigned latency, so the previous value stays. Nanoseconds are divided by 1000 to give
  // microseconds.
  if (info.capture <= info.callback) {
    state.health->input_latency_us.store(
        static_cast<std::uint64_t>((info.callback.as_nanos() - info.capture.as_nanos()) / 1000), relaxed);
  }
  const std::size_t free = state.ring.free_slots();
  const std::size_t n = std::min(frames, free);
  // dropped and overruns count buffers, lost_frames counts frames: 512 frames with 200 slots free
  // add 1, 1 and 312.
  if (frames > free) {
    state.metrics->dropped.fetch_add(1, relaxed);
    state.metrics->overruns.fetch_add(1, relaxed);
    state.metrics->lost_frames.fetch_add(frames - free, relaxed);
  }
  if (n == 0) return;
  const RingChunk<float> chunk = state.ring.write_chunk(n);
  const T* frame = in.data();
  // The free space may wrap around the end of the ring, hence two parts. frame is not reset
  // between them, so the second part continues where the first stopped.
  for (const std::span<float> part : {chunk.first, chunk.second}) {
    for (float& out : part) {
      out = mono_of(frame, state.channels, state.mode);
      frame += state.channels;
    }
  }
  // Committing comes after the fill, so that the reader is handed n finished samples.
  state.ring.commit(n);
}

std::string capture_error_text(const StreamError& error) {
  if (error.kind == StreamError::Kind::DeviceNotAvailable) return "Micro débranché ou indisponible.";
  return "Erreur du flux micro : " + error.to_string();
}

// Fixes the sample type T when the stream is built, so no format test is needed per buffer. The
// lambda's copy of the pointer keeps the state alive as long as the callback exists.
template <class T>
audio_io::InputDataCallback capture_callback(std::shared_ptr<CaptureState> state) {
  return [state = std::move(state)](const Data& data, const audio_io::InputCallbackInfo& info) {
    input_data_callback<T>(*state, data, info);
  };
}

// Holds the callback's own settings beside a pointer to the data it shares with MonoRecorder.
// Since Shared lives on the heap, the recorder can be moved while the callback keeps using it.
struct RecorderState {
  ChannelMode mode;
  std::shared_ptr<MonoRecorder::Shared> shared;
  std::size_t capacity;
  std::size_t channels;
};

template <class T>
void recorder_data_callback(RecorderState& state, const Data& data) noexcept {
  MonoRecorder::Shared& shared = *state.shared;
  if (shared.full.load(std::memory_order_acquire)) return;
  // Taken once per buffer; finish() is the only other taker, after it set
  // `full`. The take was reserved whole at start, so nothing grows here.
  std::lock_guard lock(shared.samples_mutex);
  const std::span<const T> in = data.as_slice<const T>();
  const std::size_t frames = in.size() / state.channels;
  const std::size_t length = shared.samples.size();
  // With a capacity of 720000 and 719900 samples held, 100 remain: a 512-frame buffer gives its
  // first 100 frames and the take is full.
  const std::size_t remaining = length < state.capacity ? state.capacity - length : 0;
  const std::size_t take = std::min(remaining, frames);
  for (std::size_t f = 0; f < take; ++f) {
    shared.samples.push_back(mono_of(in.data() + f * state.channels, state.channels, state.mode));
  }
  // The comparison includes equality, so a buffer that exactly completes the take marks it full at
  // once. A capacity of 0 becomes full on the first buffer.
  if (frames >= remaining) shared.full.store(true, std::memory_order_release);
}

template <class T>
audio_io::InputDataCallback recorder_callback(std::shared_ptr<RecorderState> state) {
  return [state = std::move(state)](const Data& data, const audio_io::InputCallbackInfo&) {
    recorder_data_callback<T>(*state, data);
  };
}

Error unsupported_format(SampleFormat format) {
  return Error("Format d'entrée non pris en charge : " + std::string(audio_io::sample_format_name(format)));
}

// Logs a stream error of a take and keeps the first.
void remember_recording_error(MonoRecorder::Shared& shared, const std::string& message) {
  // May run on the device's I/O thread.
  ORVENA_RT_ERROR(kTarget, "Recording error: {}", message);
  std::lock_guard lock(shared.error_mutex);
  if (!shared.first_error) shared.first_error = message;
}

// A failed query counts as a dead device, since a vanished device may no longer answer.
bool device_alive(AudioObjectID device) {
  const AudioObjectPropertyAddress address{kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  UInt32 alive = 0;
  UInt32 size = sizeof alive;
  return AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &alive) == kAudioHardwareNoError && alive != 0;
}

// The stream layer watches only devices chosen by name; a take from the
// system default device must learn of its loss too, or a shorter take would
// pass as a whole one.
Expected<std::unique_ptr<audio_io::PropertyListener>> watch_default_device(
    const Device& device, std::shared_ptr<MonoRecorder::Shared> shared) {
  // A null listener is a success here, meaning nothing needs watching; only a failed registration
  // returns an error.
  if (!device.is_default) return std::unique_ptr<audio_io::PropertyListener>();
  const AudioDeviceID id = device.audio_device_id;
  const AudioObjectPropertyAddress alive{kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal,
                                         kAudioObjectPropertyElementMain};
  // The notification says only that the property changed, so the value is read again before a loss
  // is recorded. Capturing shared by value keeps the error slot valid for the listener.
  auto listener = audio_io::PropertyListener::create(id, alive, [id, shared] {
    if (!device_alive(id)) remember_recording_error(*shared, capture_error_text(StreamError::device_not_available()));
  });
  if (!listener) return Error("Failed to watch the recording device", Error("status " + std::to_string(listener.error())));
  return std::move(*listener);
}

Expected<std::vector<std::string>> list_inputs(bool virtual_ones) {
  auto devices = audio_io::Devices::create();
  if (!devices) return enumeration_failed(devices.error());
  const auto default_device = audio_io::default_input_device();
  std::vector<std::string> names;
  for (AudioDeviceID id : devices->ids) {
    const Device device{id, false};
    if (!has_input(device)) continue;
    auto name = device.name();
    // A device whose name cannot be read is left out of both lists, as it could be neither
    // classified nor chosen by name.
    if (!name || is_virtual_name(*name) != virtual_ones || is_own_device_name(*name)) continue;
    const bool is_default = default_device && default_device->audio_device_id == id;
    // With system order A, B, C and B as default, the list grows as A, then B A, then B A C.
    names.insert(is_default ? names.begin() : names.end(), std::move(*name));
  }
  return names;
}

}  // namespace

Expected<Device> find_input_device(const std::optional<std::string>& name) {
  if (name) {
    auto devices = audio_io::Devices::create();
    if (!devices) return enumeration_failed(devices.error());
    for (AudioDeviceID id : devices->ids) {
      // Marked as not default even if it happens to be the system default, so watch_default_device
      // leaves it to the stream layer, which watches devices chosen by name.
      const Device device{id, false};
      if (!has_input(device)) continue;
      auto device_name = device.name();
      if (device_name && *device_name == *name) return device;
    }
    // A missing named device is an error, with no fallback to another microphone.
    return Error("Input device '" + *name + "' not found");
  }

  auto default_device = audio_io::default_input_device();
  if (!default_device) return Error("No default input device");
  auto default_name = default_device->name();
  // A default whose name cannot be read is accepted as it is, because nothing shows it to be
  // virtual.
  if (!default_name || !is_virtual_name(*default_name)) return *default_device;

  auto devices = audio_io::Devices::create();
  if (!devices) return enumeration_failed(devices.error());
  for (AudioDeviceID id : devices->ids) {
    const Device device{id, false};
    if (!has_input(device)) continue;
    auto device_name = device.name();
    if (device_name && !is_virtual_name(*device_name)) return device;
  }
  // The program's own microphone would only record the program's own output
  // (silence, or a loop): with no other input there is none to clean.
  if (is_own_device_name(*default_name)) return Error("No default input device");
  // Only virtual inputs are left, and the default is not the program's own, so it is still used.
  return *default_device;
}

Expected<std::vector<std::string>> list_input_devices() { return list_inputs(false); }
Expected<std::vector<std::string>> list_virtual_input_devices() { return list_inputs(true); }

// Single(1) on two channels is kept. Single(5) becomes an average on two channels, but channel 0
// on eight.
ChannelMode resolve_channel_mode(ChannelMode requested, std::uint16_t channels) {
  if (requested.kind == ChannelMode::Kind::Single && requested.channel < channels) return requested;
  if (channels >= 3) return ChannelMode::single(0);
  return ChannelMode::average();
}

Expected<audio_io::SupportedStreamConfig> default_input_config(const Device& device) {
  auto config = audio_io::default_config(device, kAudioObjectPropertyScopeInput);
  if (!config) return Error("Failed to query default input config", config.error().to_error());
  ORVENA_INFO(kTarget, "Input device config", log::field("rate", config->sample_rate),
              log::field("channels", config->channels),
              log::field("format", audio_io::sample_format_name(config->sample_format)));
  return *config;
}

Expected<BuiltStream> build_input_stream(const Device& device, SpscProducer<float> ring,
                                         std::shared_ptr<AtomicMetrics> metrics, std::shared_ptr<StreamHealth> health,
                                         ChannelMode mode) {
  auto config = default_input_config(device);
  if (!config) return std::move(config).error();
  const ChannelMode effective = resolve_channel_mode(mode, config->channels);
  ORVENA_INFO(kTarget, "Building input stream", log::field("channels", config->channels),
              log::field("mode", to_string(effective)));
  const audio_io::StreamConfig stream_config{config->channels, config->sample_rate, audio_io::BufferSize::Default()};

  // health is copied because the error callback below needs it too, while the ring and metrics are
  // handed over. The channel count is raised to at least 1 so that the callback cannot divide by
  // zero.
  auto state = std::make_shared<CaptureState>(CaptureState{effective, health, std::move(ring), std::move(metrics),
                                                           std::max<std::size_t>(config->channels, 1)});
  // The generic lambda receives a tag for the sample type and returns the matching callback; an
  // empty result means the format has no conversion.
  auto callback = detail::for_stream_format(config->sample_format, [&](auto type) {
    return capture_callback<typename decltype(type)::type>(state);
  });
  if (!callback) return unsupported_format(config->sample_format);
  auto stream = audio_io::build_input_stream_raw(
      device, stream_config, config->sample_format, std::move(*callback),
      [health](StreamError error) { health->report_error(capture_error_text(error)); });
  if (!stream) return Error("Failed to build input stream", stream.error().to_error());
  return BuiltStream{std::move(*stream), stream_config};
}

Expected<MonoRecorder> MonoRecorder::start(const Device& device, ChannelMode mode, float max_seconds) {
  auto config = default_input_config(device);
  if (!config) return std::move(config).error();
  const ChannelMode effective = resolve_channel_mode(mode, config->channels);
  // fmax: a NaN duration counts as 0.
  const float wanted = static_cast<float>(config->sample_rate) * std::fmax(max_seconds, 0.0f);
  const std::size_t capacity = saturating_cast<std::size_t>(wanted);

  auto shared = std::make_shared<Shared>();
  shared->samples.reserve(capacity);
  auto state = std::make_shared<RecorderState>(
      RecorderState{effective, shared, capacity, std::max<std::size_t>(config->channels, 1)});
  auto callback = detail::for_stream_format(config->sample_format, [&](auto type) {
    return recorder_callback<typename decltype(type)::type>(state);
  });
  if (!callback) return unsupported_format(config->sample_format);

  // Registered before the stream plays, so a default device lost early in the take is still
  // noticed.
  auto device_lost = watch_default_device(device, shared);
  if (!device_lost) return std::move(device_lost).error();
  const audio_io::StreamConfig stream_config{config->channels, config->sample_rate, audio_io::BufferSize::Default()};
  auto stream = audio_io::build_input_stream_raw(
      device, stream_config, config->sample_format, std::move(*callback),
      [shared](StreamError error) { remember_recording_error(*shared, capture_error_text(error)); });
  if (!stream) return Error("Failed to build recording stream", stream.error().to_error());
  if (auto played = stream->play(); !played) return Error("Failed to start recording", played.error().to_error());
  return MonoRecorder(std::move(*stream), std::move(shared), config->sample_rate, std::move(*device_lost));
}

std::optional<std::string> MonoRecorder::error() const {
  // The lock is needed because a stream or listener callback may be writing the message at the
  // same moment.
  std::lock_guard lock(shared_->error_mutex);
  return shared_->first_error;
}

// The order matters: setting full makes later callbacks return early, then the stream and the
// listener are released, and only then is the take collected. As a result is_full() is also true
// after a take that was cut short.
Expected<std::vector<float>> MonoRecorder::finish() && {
  shared_->full.store(true, std::memory_order_release);
  stream_.reset();
  device_lost_.reset();
  std::vector<float> take;
  {
    // Waits for a callback that had already passed its full check and is still appending. The swap
    // takes the samples without copying them.
    std::lock_guard lock(shared_->samples_mutex);
    take.swap(shared_->samples);
  }
  return resample_buffer(take, sample_rate_, 48000);
}

}  // namespace orvena::engine
