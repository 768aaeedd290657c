#include "platform/coreaudio/pulse/pulse_device_io.h"

#include <algorithm>
#include <span>
#include <utility>

namespace orvena::coreaudio::pulse {
namespace {

// Room for a second of frames: a server that stalls that long and then hands
// over everything at once loses nothing.
constexpr std::size_t kFifoFragments = 100;

// The shortest PipeWire graph cycle a record stream allows (see
// record_fragment_frames), at the rate PipeWire's graph runs at by default.
constexpr UInt32 kPipeWireCycleFrames = 512;
constexpr UInt32 kPipeWireGraphRate = 48000;

}  // namespace

UInt32 PulseDeviceIo::record_fragment_frames(UInt32 rate, bool on_pipewire) {
  if (!on_pipewire) return fragment_frames(rate);
  // Rounded up: at any rate the fragment lasts at least the graph's 512 frames.
  const std::uint64_t scaled = std::uint64_t{rate} * kPipeWireCycleFrames;
  return static_cast<UInt32>((scaled + kPipeWireGraphRate - 1) / kPipeWireGraphRate);
}

PulseDeviceIo::PulseDeviceIo(Client& client, Direction direction, std::string device_name, UInt32 channels,
                             UInt32 rate, std::function<void()> on_lost, std::function<void()> on_slips)
    : client_(client),
      direction_(direction),
      device_name_(std::move(device_name)),
      channels_(channels),
      rate_(rate),
      on_lost_(std::move(on_lost)),
      slips_changed_(std::move(on_slips)),
      granule_frames_(whole_microsecond_frames(rate)),
      fifo_(channels, kFifoFragments * fragment_frames(rate)),
      underruns_(slips_, channels * sizeof(float), [this] { slips_changed_.raise_rt(); }) {}

PulseDeviceIo::~PulseDeviceIo() {
  Client::Lock lock(client_);
  close_stream_locked();
}

void PulseDeviceIo::set_cycle_runner(CycleRunner* runner) noexcept {
  // The loop thread runs cycles under the client's lock: once the lock is
  // released here, no cycle is in flight and none starts with the old runner.
  if (client_.in_loop_thread()) {
    runner_ = runner;
    return;
  }
  Client::Lock lock(client_);
  runner_ = runner;
}

bool PulseDeviceIo::released() const {
  Client::Lock lock(client_);
  return stream_ == nullptr && runner_ == nullptr;
}

OSStatus PulseDeviceIo::start_io() {
  if (!client_.connected() || lost_.load(std::memory_order_acquire)) return kAudioHardwareBadDeviceError;
  Client::Lock lock(client_);
  fifo_.clear();
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, rate_, static_cast<std::uint8_t>(channels_)};
  stream_ = pa_stream_new(client_.context(), direction_ == Direction::kInput ? "ORVENA capture" : "ORVENA playback",
                          &spec, nullptr);
  if (stream_ == nullptr) return kAudioHardwareUnspecifiedError;
  stopping_ = false;
  pa_stream_set_state_callback(stream_, &PulseDeviceIo::on_state, this);
  const auto frame_bytes = static_cast<std::uint32_t>(channels_ * sizeof(float));
  const std::uint32_t fragment_bytes = fragment_frames(rate_) * frame_bytes;
  const auto any = static_cast<std::uint32_t>(-1);
  // Low latency: 10 ms fragments (a record stream on PipeWire: see
  // record_fragment_frames), the server sizing its own buffering to match; a
  // playback stream is asked for a fragment whenever one has been played and
  // never waits to prebuffer (see the header). A device that goes away ends
  // the stream instead of moving it.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                    PA_STREAM_START_UNMUTED);
  int connected = -1;
  if (direction_ == Direction::kInput) {
    pa_stream_set_read_callback(stream_, &PulseDeviceIo::on_read, this);
    pa_stream_set_overflow_callback(stream_, &PulseDeviceIo::on_overflow, this);
    const std::uint32_t record_bytes = record_fragment_frames(rate_, client_.on_pipewire()) * frame_bytes;
    const pa_buffer_attr attr{.maxlength = any, .tlength = any, .prebuf = any, .minreq = any, .fragsize = record_bytes};
    connected = pa_stream_connect_record(stream_, device_name_.c_str(), &attr, flags);
  } else {
    pa_stream_set_write_callback(stream_, &PulseDeviceIo::on_write, this);
    underruns_.attach(stream_);
    const pa_buffer_attr attr{.maxlength = any, .tlength = 2 * fragment_bytes, .prebuf = 0, .minreq = fragment_bytes,
                              .fragsize = any};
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
  pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
  pa_stream_set_write_callback(stream_, nullptr, nullptr);
  underruns_.detach(stream_);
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

// Loop thread: queues every fragment the server has delivered and runs a
// cycle for each whole cycle of it. What this code adds to libpulse's own
// work allocates nothing and waits for nothing.
void PulseDeviceIo::on_read(pa_stream* stream, std::size_t, void* data) {
  auto& self = *static_cast<PulseDeviceIo*>(data);
  bool slipped = false;
  while (pa_stream_readable_size(stream) > 0) {
    const void* bytes = nullptr;
    std::size_t size = 0;
    if (pa_stream_peek(stream, &bytes, &size) < 0 || size == 0) break;
    const std::size_t frames = size / (self.channels_ * sizeof(float));
    std::size_t stored = 0;
    if (bytes == nullptr) {
      // A hole in the server's buffer: what it stood for is gone.
      stored = self.fifo_.push_silence(frames);
      self.slips_.glitch_rt(stored, 0);
      slipped = true;
    } else {
      stored = self.fifo_.push(std::span<const float>(static_cast<const float*>(bytes), frames * self.channels_));
    }
    if (stored < frames) {
      self.slips_.glitch_rt(0, frames - stored);
      slipped = true;
    }
    pa_stream_drop(stream);
    self.run_input_cycles_rt();
  }
  if (slipped) self.slips_changed_.raise_rt();
}

void PulseDeviceIo::run_input_cycles_rt() noexcept {
  const std::size_t cycle = fragment_frames(rate_);
  while (fifo_.available() >= cycle) {
    if (runner_ == nullptr || lost_.load(std::memory_order_acquire)) {
      fifo_.clear();
      return;
    }
    const std::size_t before = fifo_.available();
    runner_->run_cycle_rt(static_cast<UInt32>(cycle));
    // A cycle whose clients take no input leaves its frames: nobody hears them.
    if (fifo_.available() == before) fifo_.drop(cycle);
  }
}

// Loop thread: the server asks for output; the device's cycles make it.
void PulseDeviceIo::on_write(pa_stream* stream, std::size_t wanted, void* data) {
  auto& self = *static_cast<PulseDeviceIo*>(data);
  const std::size_t cycle = fragment_frames(self.rate_);
  const std::size_t wanted_frames =
      whole_granules(wanted / (self.channels_ * sizeof(float)), self.granule_frames_);
  while (self.fifo_.available() < wanted_frames && self.fifo_.available() + cycle <= self.fifo_.capacity() &&
         self.runner_ != nullptr && !self.lost_.load(std::memory_order_acquire)) {
    const std::size_t before = self.fifo_.available();
    self.runner_->run_cycle_rt(static_cast<UInt32>(cycle));
    // A cycle with no client playing leaves the device silent.
    if (self.fifo_.available() == before) self.fifo_.push_silence(cycle);
  }
  write_from_fifo_rt(stream, wanted_frames, self.fifo_, self.granule_frames_);
}

// Loop thread: the server dropped recorded frames that did not fit in this
// stream's buffer (how many it does not say).
void PulseDeviceIo::on_overflow(pa_stream*, void* data) {
  auto& self = *static_cast<PulseDeviceIo*>(data);
  self.slips_.glitch_rt(0, 0);
  self.slips_changed_.raise_rt();
}

IoTiming PulseDeviceIo::timing_rt() noexcept { return {static_cast<Float64>(rate_), fragment_frames(rate_), 1.0}; }

void PulseDeviceIo::read_input_rt(const AudioTimeStamp&, UInt32 frames, float* interleaved) noexcept {
  const std::span<float> out(interleaved, static_cast<std::size_t>(frames) * channels_);
  const std::size_t got = fifo_.pop(out);
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(got * channels_), out.end(), 0.0F);
}

void PulseDeviceIo::write_output_rt(const AudioTimeStamp&, UInt32 frames, const float* interleaved) noexcept {
  (void)fifo_.push(std::span<const float>(interleaved, static_cast<std::size_t>(frames) * channels_));
}

}  // namespace orvena::coreaudio::pulse
