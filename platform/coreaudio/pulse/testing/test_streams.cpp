#include "platform/coreaudio/pulse/testing/test_streams.h"

#include <pulse/rtclock.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/coreaudio/pulse/playback_stream.h"

namespace orvena::coreaudio::pulse::testing {
namespace {

// Small fragments, as a call program asks for (about 10 ms), and none
// smaller than the 512 frames below which PipeWire's PulseAudio server runs
// its graph in 256-frame cycles, where it drops a cycle of some stream's
// audio now and then: the test set-up is not what brings that about.
constexpr std::uint32_t kFragmentFrames = 512;

// A player asks for a fragment at a time with four in the server, so the
// null sink behind a test microphone runs a fragment ahead and its monitor
// hands out a fragment at a time, as a microphone with 10 ms periods does.
pa_buffer_attr buffer_attr(std::uint32_t channels, bool record) {
  const auto fragment = static_cast<std::uint32_t>(kFragmentFrames * channels * sizeof(float));
  const auto any = static_cast<std::uint32_t>(-1);
  if (record) return {any, any, any, any, fragment};
  return {any, 4 * fragment, any, fragment, any};
}

Status wait_ready(Client& client, pa_stream* stream) {
  Status ready = client.wait_locked(
      [stream] {
        const pa_stream_state_t state = pa_stream_get_state(stream);
        return state == PA_STREAM_READY || state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
      },
      "opening a test stream");
  if (!ready) return ready;
  if (pa_stream_get_state(stream) != PA_STREAM_READY) return Error("Test stream failed: " + client.last_error_locked());
  return {};
}

void close(pa_stream*& stream) {
  if (stream == nullptr) return;
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_write_callback(stream, nullptr, nullptr);
  if (pa_stream_get_state(stream) == PA_STREAM_READY) pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  stream = nullptr;
}

}  // namespace

std::uint64_t now_us() { return pa_rtclock_now(); }

DelayEstimate estimate_delay(const std::vector<float>& reference, std::uint32_t reference_channels,
                             std::uint64_t reference_first_us, const std::vector<float>& result,
                             std::uint32_t result_channels, std::uint64_t result_first_us, std::uint32_t rate,
                             double max_delay_ms) {
  std::vector<float> ref;
  for (std::size_t i = 0; i < reference.size(); i += reference_channels) ref.push_back(reference[i]);
  std::vector<float> out;
  for (std::size_t i = 0; i < result.size(); i += result_channels) out.push_back(result[i]);
  // result[j] was captured `offset` reference frames after reference[j].
  const auto offset = static_cast<std::int64_t>(
      (static_cast<double>(result_first_us) - static_cast<double>(reference_first_us)) * rate / 1e6);
  const auto max_lag = static_cast<std::int64_t>(max_delay_ms * rate / 1000.0);
  // Quarter-second windows over the last two seconds of the result that the
  // reference covers at every lag; the best window wins, so one glitch of a
  // loaded machine in another window does not hide the signal.
  const std::int64_t end = std::min<std::int64_t>(static_cast<std::int64_t>(out.size()),
                                                  static_cast<std::int64_t>(ref.size()) - offset);
  const std::int64_t window = rate / 4;
  const std::int64_t first = std::max<std::int64_t>({0, end - 2 * rate, max_lag - offset});
  DelayEstimate best;
  for (std::int64_t begin = end - window; begin >= first; begin -= window) {
    for (std::int64_t lag = 0; lag < max_lag; ++lag) {
      double dot = 0.0;
      double ref_energy = 0.0;
      double out_energy = 0.0;
      for (std::int64_t j = begin; j < begin + window; j += 2) {
        const double r = ref[static_cast<std::size_t>(j + offset - lag)];
        const double o = out[static_cast<std::size_t>(j)];
        dot += r * o;
        ref_energy += r * r;
        out_energy += o * o;
      }
      const double correlation = dot / std::sqrt(std::max(ref_energy * out_energy, 1e-30));
      if (correlation > best.correlation) best = {lag * 1000.0 / rate, correlation};
    }
  }
  return best;
}

TestPlayer::TestPlayer(Client& client, const std::string& sink, std::vector<float> signal, std::uint32_t rate,
                       std::uint32_t channels)
    : client_(client),
      signal_(std::move(signal)),
      piece_bytes_(whole_microsecond_frames(rate) * channels * sizeof(float)) {
  Client::Lock lock(client_);
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, rate, static_cast<std::uint8_t>(channels)};
  stream_ = pa_stream_new(client_.context(), "test player", &spec, nullptr);
  if (stream_ == nullptr) {
    status_ = Error("Cannot create the test player");
    return;
  }
  pa_stream_set_state_callback(stream_, [](pa_stream*, void* c) { static_cast<Client*>(c)->signal(); }, &client_);
  pa_stream_set_write_callback(stream_, &TestPlayer::on_write, this);
  const pa_buffer_attr attr = buffer_attr(channels, false);
  if (pa_stream_connect_playback(stream_, sink.c_str(), &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0) {
    status_ = Error("Cannot connect the test player: " + client_.last_error_locked());
    return;
  }
  status_ = wait_ready(client_, stream_);
}

TestPlayer::~TestPlayer() {
  Client::Lock lock(client_);
  close(stream_);
}

void TestPlayer::on_write(pa_stream* stream, std::size_t bytes, void* data) {
  auto& self = *static_cast<TestPlayer*>(data);
  const std::span<float> out = begin_write_rt(stream, bytes, self.piece_bytes_);
  if (out.empty()) return;
  for (float& sample : out) {
    sample = self.signal_.empty() ? 0.0F : self.signal_[self.position_];
    self.position_ = self.signal_.empty() ? 0 : (self.position_ + 1) % self.signal_.size();
  }
  pa_stream_write(stream, out.data(), out.size_bytes(), nullptr, 0, PA_SEEK_RELATIVE);
}

SourceReader::SourceReader(Client& client, const std::string& source, std::uint32_t rate, std::uint32_t channels,
                           Chunk chunk, WhenSourceGoes when_source_goes)
    : client_(client), channels_(channels), chunk_(std::move(chunk)) {
  Client::Lock lock(client_);
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, rate, static_cast<std::uint8_t>(channels)};
  stream_ = pa_stream_new(client_.context(), "test recorder", &spec, nullptr);
  if (stream_ == nullptr) {
    status_ = Error("Cannot create the test recorder");
    return;
  }
  pa_stream_set_state_callback(stream_, &SourceReader::on_state, this);
  pa_stream_set_read_callback(stream_, &SourceReader::on_read, this);
  const pa_buffer_attr attr = buffer_attr(channels, true);
  const auto flags = static_cast<pa_stream_flags_t>(
      PA_STREAM_ADJUST_LATENCY | (when_source_goes == WhenSourceGoes::kEnd ? PA_STREAM_DONT_MOVE : 0));
  if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
    status_ = Error("Cannot connect the test recorder: " + client_.last_error_locked());
    return;
  }
  status_ = wait_ready(client_, stream_);
}

std::uint32_t SourceReader::index() const {
  Client::Lock lock(client_);
  return stream_ != nullptr ? pa_stream_get_index(stream_) : PA_INVALID_INDEX;
}

SourceReader::~SourceReader() {
  Client::Lock lock(client_);
  close(stream_);
}

void SourceReader::on_state(pa_stream* stream, void* data) {
  auto& self = *static_cast<SourceReader*>(data);
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) self.ended_.store(true, std::memory_order_release);
  self.client_.signal();
}

void SourceReader::on_read(pa_stream* stream, std::size_t, void* data) {
  auto& self = *static_cast<SourceReader*>(data);
  while (pa_stream_readable_size(stream) > 0) {
    const void* bytes = nullptr;
    std::size_t size = 0;
    if (pa_stream_peek(stream, &bytes, &size) < 0 || size == 0) return;
    const std::size_t frames = size / (self.channels_ * sizeof(float));
    if (bytes == nullptr) {
      self.silence_.assign(frames * self.channels_, 0.0F);
      bytes = self.silence_.data();
    }
    self.chunk_(static_cast<const float*>(bytes), frames);
    pa_stream_drop(stream);
  }
}

TestRecorder::TestRecorder(Client& client, const std::string& source, std::uint32_t rate, std::uint32_t channels,
                           WhenSourceGoes when_source_goes)
    : rate_(rate),
      channels_(channels),
      reader_(
          client, source, rate, channels,
          [this](const float* interleaved, std::size_t frames) { add(interleaved, frames); }, when_source_goes) {}

TestRecorder::~TestRecorder() = default;

std::vector<float> TestRecorder::samples() const {
  std::lock_guard lock(mutex_);
  return samples_;
}

std::optional<std::uint64_t> TestRecorder::first_frame_us() const {
  std::lock_guard lock(mutex_);
  return first_frame_us_;
}

void TestRecorder::add(const float* interleaved, std::size_t frames) {
  std::lock_guard lock(mutex_);
  samples_.insert(samples_.end(), interleaved, interleaved + frames * channels_);
  // Every chunk dates the first frame: it arrived now, after all the frames
  // before it. The earliest such date is the one least delayed by the
  // scheduling of this thread.
  const std::uint64_t recorded = samples_.size() / channels_;
  const std::uint64_t first = now_us() - recorded * 1'000'000 / rate_;
  if (!first_frame_us_ || first < *first_frame_us_) first_frame_us_ = first;
}

}  // namespace orvena::coreaudio::pulse::testing
