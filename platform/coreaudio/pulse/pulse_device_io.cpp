#include "platform/coreaudio/pulse/pulse_device_io.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/coreaudio/host_time.h"
#include "platform/coreaudio/pulse/playback_write.h"

namespace orvena::coreaudio::pulse {
namespace {

// Ring room (a second: a server that stalls that long hands over late
// frames, not lost ones) and the trim threshold, in fragments.
constexpr std::size_t kRingFragments = 100;
constexpr std::size_t kTrimAboveTargetFragments = 4;
// Steps of the scalar: the I/O thread re-anchors its timeline at each change.
constexpr double kScalarStep = 1e-5;
// A running stream without a callback for this long has stalled: its
// device's cycles stop, as a device that delivers nothing.
constexpr std::uint64_t kStallNs = 300'000'000;

StreamRingSettings ring_settings(UInt32 channels, UInt32 rate) {
  return {.channels = channels,
          .rate = rate,
          .capacity_frames = kRingFragments * PulseDeviceIo::fragment_frames(rate),
          .producer_burst_frames = PulseDeviceIo::fragment_frames(rate),
          .trim_above_frames = kTrimAboveTargetFragments * PulseDeviceIo::fragment_frames(rate)};
}

}  // namespace

PulseDeviceIo::PulseDeviceIo(Client& client, Direction direction, std::string device_name, UInt32 channels,
                             UInt32 rate, std::function<void()> on_lost)
    : client_(client),
      direction_(direction),
      device_name_(std::move(device_name)),
      channels_(channels),
      rate_(rate),
      on_lost_(std::move(on_lost)),
      ring_(ring_settings(channels, rate)) {}

PulseDeviceIo::~PulseDeviceIo() {
  Client::Lock lock(client_);
  close_stream_locked();
}

IoCounters PulseDeviceIo::counters() const {
  IoCounters counters = ring_.counters();
  counters.server_underruns = server_underruns_.load(std::memory_order_relaxed);
  return counters;
}

OSStatus PulseDeviceIo::start_io() {
  if (!client_.connected() || lost_.load(std::memory_order_acquire)) return kAudioHardwareBadDeviceError;
  // A new stream starts from an empty ring and a neutral clock (no I/O
  // cycle and no stream callback runs now).
  ring_.reset();
  rate_scalar_.store(1.0, std::memory_order_release);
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
  // match; a playback stream asks for a fragment whenever one has been
  // played and never waits to prebuffer (see the header). A device that goes
  // away ends the stream instead of moving it.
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
    pa_stream_set_underflow_callback(stream_, &PulseDeviceIo::on_underflow, this);
    const pa_buffer_attr attr{.maxlength = static_cast<std::uint32_t>(-1), .tlength = 2 * fragment_bytes,
                              .prebuf = 0, .minreq = fragment_bytes, .fragsize = static_cast<std::uint32_t>(-1)};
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
  pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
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

std::uint64_t PulseDeviceIo::stamp_delivery() noexcept {
  const std::uint64_t now = HostClock::instance().now_ns();
  last_delivery_ns_.store(now, std::memory_order_release);
  return now;
}

// Loop thread: moves every fragment the server has delivered into the ring.
// What this code adds to libpulse's own work allocates nothing and waits for
// nothing (libpulse keeps its buffers in its memory pool).
void PulseDeviceIo::on_read(pa_stream* stream, std::size_t, void* data) {
  auto& self = *static_cast<PulseDeviceIo*>(data);
  const std::uint64_t now = self.stamp_delivery();
  while (pa_stream_readable_size(stream) > 0) {
    const void* bytes = nullptr;
    std::size_t size = 0;
    if (pa_stream_peek(stream, &bytes, &size) < 0 || size == 0) return;
    const std::size_t frames = size / (self.channels_ * sizeof(float));
    if (bytes == nullptr) {
      // A hole in the server's buffer: silence of that length.
      (void)self.ring_.write_silence_rt(frames, now);
    } else {
      (void)self.ring_.write_rt(std::span<const float>(static_cast<const float*>(bytes), frames * self.channels_), now);
    }
    pa_stream_drop(stream);
  }
}

// Loop thread: hands the server what it asks for; the ring stands in silence
// where it is short.
void PulseDeviceIo::on_write(pa_stream* stream, std::size_t wanted, void* data) {
  auto& self = *static_cast<PulseDeviceIo*>(data);
  const std::uint64_t now = self.stamp_delivery();
  write_from_ring_rt(stream, wanted, self.channels_, self.ring_, now);
  self.steer_rt();
}

// Loop thread: the server played silence because this stream had nothing in
// time, and will ask for what it skipped as well.
void PulseDeviceIo::on_underflow(pa_stream*, void* data) {
  auto& self = *static_cast<PulseDeviceIo*>(data);
  self.server_underruns_.fetch_add(1, std::memory_order_relaxed);
  self.ring_.restart_rt();
}

void PulseDeviceIo::steer_rt() noexcept {
  // Input: a ring filling up means the device runs faster than the I/O
  // thread, which consumes and must speed up. Output: the I/O thread
  // produces, and must slow down.
  const double correction = direction_ == Direction::kInput ? ring_.correction() : -ring_.correction();
  rate_scalar_.store(1.0 + std::round(correction / kScalarStep) * kScalarStep, std::memory_order_release);
}

IoTiming PulseDeviceIo::timing_rt() noexcept {
  return {static_cast<Float64>(rate_), fragment_frames(rate_), rate_scalar_.load(std::memory_order_acquire)};
}

bool PulseDeviceIo::delivering_rt() noexcept {
  if (lost_.load(std::memory_order_acquire)) return false;
  // An input device runs no cycle before its ring holds a cycle and the target.
  if (direction_ == Direction::kInput && !ring_.prime_rt(fragment_frames(rate_))) return false;
  const std::uint64_t last = last_delivery_ns_.load(std::memory_order_acquire);
  const std::uint64_t now = HostClock::instance().now_ns();
  return now < last || now - last < kStallNs;
}

void PulseDeviceIo::read_input_rt(const AudioTimeStamp&, UInt32 frames, float* interleaved) noexcept {
  ring_.read_rt(std::span<float>(interleaved, static_cast<std::size_t>(frames) * channels_),
                HostClock::instance().now_ns());
  steer_rt();
}

void PulseDeviceIo::write_output_rt(const AudioTimeStamp&, UInt32 frames, const float* interleaved) noexcept {
  (void)ring_.write_rt(std::span<const float>(interleaved, static_cast<std::size_t>(frames) * channels_),
                       HostClock::instance().now_ns());
}

}  // namespace orvena::coreaudio::pulse
