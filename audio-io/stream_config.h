// Stream configurations, supported configurations and time points of the
// device and stream layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <variant>

#include "audio-io/sample_format.h"

namespace orvena::audio_io {

// Default (the device's current size) or a fixed frame count.
struct BufferSize {
  bool fixed = false;
  std::uint32_t frames = 0;
  static BufferSize Default() { return {}; }
  static BufferSize Fixed(std::uint32_t frames) { return {true, frames}; }
  bool operator==(const BufferSize&) const = default;
};

// Range{min, max} in frames, or Unknown.
struct SupportedBufferSize {
  bool known = false;
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  static SupportedBufferSize Range(std::uint32_t min, std::uint32_t max) { return {true, min, max}; }
  static SupportedBufferSize Unknown() { return {}; }
  bool operator==(const SupportedBufferSize&) const = default;
};

struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  BufferSize buffer_size;
  bool operator==(const StreamConfig&) const = default;
};

struct SupportedStreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SupportedBufferSize buffer_size;
  SampleFormat sample_format = SampleFormat::F32;
  bool operator==(const SupportedStreamConfig&) const = default;
};

struct SupportedStreamConfigRange {
  std::uint16_t channels = 0;
  std::uint32_t min_sample_rate = 0;
  std::uint32_t max_sample_rate = 0;
  SupportedBufferSize buffer_size;
  SampleFormat sample_format = SampleFormat::F32;
  bool operator==(const SupportedStreamConfigRange&) const = default;
};

// A time point on the host clock.
struct StreamInstant {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;  // below 1,000,000,000

  static StreamInstant from_nanos(std::int64_t nanos);
  std::int64_t as_nanos() const { return secs * 1'000'000'000 + nanos; }
  StreamInstant add(std::chrono::nanoseconds duration) const { return from_nanos(as_nanos() + duration.count()); }
  StreamInstant sub(std::chrono::nanoseconds duration) const { return from_nanos(as_nanos() - duration.count()); }
  auto operator<=>(const StreamInstant&) const = default;
};

struct InputCallbackInfo {
  StreamInstant callback;
  StreamInstant capture;
};

struct OutputCallbackInfo {
  StreamInstant callback;
  StreamInstant playback;
};

// The duration of `frames` at `sample_rate`.
std::chrono::nanoseconds frames_to_duration(std::uint64_t frames, double sample_rate);

}  // namespace orvena::audio_io
