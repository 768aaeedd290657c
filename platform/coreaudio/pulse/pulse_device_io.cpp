#include "platform/coreaudio/pulse/pulse_device_io.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/coreaudio/host_time.h"

namespace orvena::coreaudio::pulse {
namespace {

// Ring room, fill target and trim threshold, in fragments.
constexpr std::size_t kRingFragments = 24;
constexpr double kTargetFragments = 1.0;
constexpr double kTrimAboveTargetFragments = 8.0;
// The fill average follows over about a second of 10 ms cycles; the rate
// scalar corrects the averaged error over about a second, within ±0.5 %.
constexpr double kFillSmoothing = 0.01;
constexpr double kCorrectionSeconds = 1.0;
constexpr double kMaxCorrection = 0.005;
// Steps of the scalar: the I/O thread re-anchors its timeline at each change.
constexpr double kScalarStep = 1e-5;
// A running stream without a callback for this long has stalled: its
// device's cycles stop, as a device that delivers nothing.
constexpr std::uint64_t kStallNs = 300'000'000;

}  // namespace

PulseDeviceIo::PulseDeviceIo(Client& client, Direction direction, std::string device_name, UInt32 channels,
                             UInt32 rate, std::function<void()> on_lost)
    : client_(client),
      direction_(direction),
      device_name_(std::move(device_name)),
      channels_(channels),
      rate_(rate),
      on_lost_(std::move(on_lost)) {
  auto ring = make_spsc_ring<float>(kRingFragments * fragment_frames(rate_) * channels_);
  producer_ = std::move(ring.producer);
  consumer_ = std::move(ring.consumer);
}

PulseDeviceIo::~PulseDeviceIo() {
  Client::Lock lock(client_);
  close_stream_locked();
}

IoCounters PulseDeviceIo::counters() const {
  return {underruns_.load(std::memory_order_relaxed), overruns_.load(std::memory_order_relaxed)};
}

OSStatus PulseDeviceIo::start_io() {
  if (!client_.connected() || lost_.load(std::memory_order_acquire)) return kAudioHardwareBadDeviceError;
  // A new stream starts from an empty ring and a neutral clock.
  consumer_.commit(consumer_.read_chunk(consumer_.available()).size());
  primed_.store(false, std::memory_order_release);
  rate_scalar_.store(1.0, std::memory_order_release);
  average_fill_ = 0.0;
  last_delivery_ns_.store(HostClock::instance().now_ns(), std::memory_order_release);

  Client::Lock lock(client_);
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, rate_, static_cast<std::uint8_t>(channels_)};
  stream_ = pa_stream_new(client_.context(), direction_ == Direction::kInput ? "ORVENA capture" : "ORVENA playback",
                          &spec, nullptr);
  if (stream_ == nullptr) return kAudioHardwareUnspecifiedError;
  stopping_ = false;
  pa_stream_set_state_callback(stream_, &PulseDeviceIo::on_state, this);
  const auto fragment_bytes = static_cast<std::uint32_t>(fragment_frames(rate_) * channels_ * sizeof(float));
  // Low latency: 10 ms fragments, the server sizing its own buffering to
  // match. A device that goes away ends the stream instead of moving it.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                    PA_STREAM_START_UNMUTED);
  int connected = -1;
  if (direction_ == Direction::kInput) {
    pa_stream_set_read_callback(stream_, &PulseDeviceIo::on_read, this);
    const pa_buffer_attr attr{.maxlength = static_cast<std::uint32_t>(-1), .tlength = static_cast<std::uint32_t>(-1),
                              .prebuf = static_cast<std::uint32_t>(-1), .minreq = static_cast<std::uint32_t>(-1),
                              .fragsize = fragment_bytes};
    connected = pa_stream_connect_record(stream_, device_name_.c_str(), &attr, flags);
  } else {
    pa_stream_set_write_callback(stream_, &PulseDeviceIo::on_write, this);
    const pa_buffer_attr attr{.maxlength = static_cast<std::uint32_t>(-1), .tlength = 2 * fragment_bytes,
                              .prebuf = static_cast<std::uint32_t>(-1), .minreq = fragment_bytes,
                              .fragsize = static_cast<std::uint32_t>(-1)};
    connected = pa_stream_connect_playback(stream_, device_name_.c_str(), &attr, flags, nullptr, nullptr);
  }
  if (connected < 0) {
    close_stream_locked();
    return kAudioHardwareBadDeviceError;
  }
  pa_stream* stream = stream_;
  const Status ready = client_.wait_locked(
      [stream] {
        const pa_stream_state_t state = pa_stream_get_state(stream);
        return state == PA_STREAM_READY || state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
      },
      "opening a stream");
  if (!ready || pa_stream_get_state(stream_) != PA_STREAM_READY) {
    close_stream_locked();
    return kAudioHardwareBadDeviceError;
  }
  return kAudioHardwareNoError;
}

void PulseDeviceIo::stop_io() {
  Client::Lock lock(client_);
  close_stream_locked();
}

void PulseDeviceIo::close_stream_locked() {
  if (stream_ == nullptr) return;
  stopping_ = true;
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_write_callback(stream_, nullptr, nullptr);
  if (pa_stream_get_state(stream_) == PA_STREAM_READY) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

void PulseDeviceIo::on_state(pa_stream* stream, void* data) {
  auto& self = *static_cast<PulseDeviceIo*>(data);
  self.client_.signal();
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (self.stopping_ || (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED)) return;
  if (!self.lost_.exchange(true, std::memory_order_acq_rel) && self.on_lost_) self.on_lost_();
}

void PulseDeviceIo::stamp_delivery() noexcept {
  last_delivery_ns_.store(HostClock::instance().now_ns(), std::memory_order_release);
}

// Loop thread: moves every fragment the server has delivered into the ring.
// What this code adds to libpulse's own work allocates nothing and waits for
// nothing (libpulse keeps its buffers in its memory pool).
void PulseDeviceIo::on_read(pa_stream* stream, std::size_t, void* data) {
  auto& self = *static_cast<PulseDeviceIo*>(data);
  self.stamp_delivery();
  while (pa_stream_readable_size(stream) > 0) {
    const void* bytes = nullptr;
    std::size_t size = 0;
    if (pa_stream_peek(stream, &bytes, &size) < 0 || size == 0) return;
    const std::size_t samples = size / sizeof(float);
    RingChunk<float> chunk = self.producer_.write_chunk(samples);
    if (bytes == nullptr) {
      // A hole in the server's buffer: silence of that length.
      std::fill(chunk.first.begin(), chunk.first.end(), 0.0F);
      std::fill(chunk.second.begin(), chunk.second.end(), 0.0F);
    } else {
      const auto* in = static_cast<const float*>(bytes);
      std::copy_n(in, chunk.first.size(), chunk.first.begin());
      std::copy_n(in + chunk.first.size(), chunk.second.size(), chunk.second.begin());
    }
    self.producer_.commit(chunk.size());
    if (chunk.size() < samples) {
      self.overruns_.fetch_add((samples - chunk.size()) / self.channels_, std::memory_order_relaxed);
    }
    pa_stream_drop(stream);
  }
}

// Loop thread: hands the server what it asks for, silence where the ring is short.
void PulseDeviceIo::on_write(pa_stream* stream, std::size_t wanted, void* data) {
  auto& self = *static_cast<PulseDeviceIo*>(data);
  self.stamp_delivery();
  const std::size_t frame_bytes = self.channels_ * sizeof(float);
  while (wanted >= frame_bytes) {
    void* buffer = nullptr;
    std::size_t size = wanted;
    if (pa_stream_begin_write(stream, &buffer, &size) < 0 || buffer == nullptr) return;
    size = std::min(size, wanted) / frame_bytes * frame_bytes;
    if (size == 0) {
      pa_stream_cancel_write(stream);
      return;
    }
    auto* out = static_cast<float*>(buffer);
    const std::size_t samples = size / sizeof(float);
    const std::size_t got = self.consumer_.pop(std::span<float>(out, samples));
    std::fill(out + got, out + samples, 0.0F);
    if (got > 0) self.primed_.store(true, std::memory_order_release);
    if (got < samples && self.primed_.load(std::memory_order_relaxed)) {
      self.underruns_.fetch_add(1, std::memory_order_relaxed);
    }
    pa_stream_write(stream, buffer, size, nullptr, 0, PA_SEEK_RELATIVE);
    wanted -= size;
  }
  const std::size_t fill = self.consumer_.available() / self.channels_;
  self.trim_rt(fill);
  self.steer_rt(fill);
}

void PulseDeviceIo::trim_rt(std::size_t fill_frames) noexcept {
  const double fragment = fragment_frames(rate_);
  const auto target = static_cast<std::size_t>(kTargetFragments * fragment);
  if (static_cast<double>(fill_frames) <= (kTargetFragments + kTrimAboveTargetFragments) * fragment) return;
  const std::size_t excess = fill_frames - target;
  RingChunk<float> chunk = consumer_.read_chunk(excess * channels_);
  consumer_.commit(chunk.size());
  overruns_.fetch_add(chunk.size() / channels_, std::memory_order_relaxed);
  average_fill_ = static_cast<double>(target);
}

void PulseDeviceIo::steer_rt(std::size_t fill_frames) noexcept {
  const double target = kTargetFragments * fragment_frames(rate_);
  average_fill_ += kFillSmoothing * (static_cast<double>(fill_frames) - average_fill_);
  // Input: a ring filling up means the device runs faster than the I/O
  // thread, which must speed up. Output: the reverse.
  const double sign = direction_ == Direction::kInput ? 1.0 : -1.0;
  const double correction =
      std::clamp(sign * (average_fill_ - target) / (rate_ * kCorrectionSeconds), -kMaxCorrection, kMaxCorrection);
  rate_scalar_.store(1.0 + std::round(correction / kScalarStep) * kScalarStep, std::memory_order_release);
}

IoTiming PulseDeviceIo::timing_rt() noexcept {
  return {static_cast<Float64>(rate_), fragment_frames(rate_), rate_scalar_.load(std::memory_order_acquire)};
}

bool PulseDeviceIo::delivering_rt() noexcept {
  if (lost_.load(std::memory_order_acquire)) return false;
  if (direction_ == Direction::kInput && !primed_.load(std::memory_order_acquire)) {
    if (static_cast<double>(consumer_.available() / channels_) < kTargetFragments * fragment_frames(rate_)) {
      return false;
    }
    average_fill_ = kTargetFragments * fragment_frames(rate_);
    primed_.store(true, std::memory_order_release);
  }
  const std::uint64_t last = last_delivery_ns_.load(std::memory_order_acquire);
  const std::uint64_t now = HostClock::instance().now_ns();
  return now < last || now - last < kStallNs;
}

void PulseDeviceIo::read_input_rt(const AudioTimeStamp&, UInt32 frames, float* interleaved) noexcept {
  const std::size_t wanted = static_cast<std::size_t>(frames) * channels_;
  const std::size_t got = consumer_.pop(std::span<float>(interleaved, wanted));
  std::fill(interleaved + got, interleaved + wanted, 0.0F);
  if (got < wanted) underruns_.fetch_add(1, std::memory_order_relaxed);
  const std::size_t fill = consumer_.available() / channels_;
  trim_rt(fill);
  steer_rt(fill);
}

void PulseDeviceIo::write_output_rt(const AudioTimeStamp&, UInt32 frames, const float* interleaved) noexcept {
  const std::size_t samples = static_cast<std::size_t>(frames) * channels_;
  const std::size_t pushed = producer_.push(std::span<const float>(interleaved, samples));
  if (pushed < samples) overruns_.fetch_add((samples - pushed) / channels_, std::memory_order_relaxed);
}

}  // namespace orvena::coreaudio::pulse
