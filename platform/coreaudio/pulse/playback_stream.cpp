/*
 * Moves queued frames into buffers the server lends, in whole granules, and measures underruns in
 * two steps. The underflow callback counts the glitch and notes where it began, then asks for
 * fresh timing; the answer gives the read index from which the lost frames are worked out. The
 * underrun state is shared between those callbacks and detach().
 */
#include "platform/coreaudio/pulse/playback_stream.h"

#include <algorithm>
#include <numeric>
#include <span>
#include <utility>

namespace orvena::coreaudio::pulse {

std::size_t whole_microsecond_frames(std::uint32_t rate) noexcept {
  constexpr std::uint32_t kMicrosecondsPerSecond = 1'000'000;
  // At 48 kHz the common divisor is 8,000, which leaves 6 frames, or 125 microseconds. A rate of 0
  // gives 1, so the result can still be used as a divisor.
  return rate == 0 ? 1 : rate / std::gcd(rate, kMicrosecondsPerSecond);
}

std::size_t whole_granules(std::size_t frames, std::size_t granule) noexcept {
  // With a granule of 441, 1,000 frames become 3 granules, or 1,323; 0 stays 0. The granule must
  // not be 0.
  return (frames + granule - 1) / granule * granule;
}

std::span<float> begin_write_rt(pa_stream* stream, std::size_t bytes, std::size_t piece_bytes) noexcept {
  const std::size_t wanted = whole_granules(bytes, piece_bytes);
  void* buffer = nullptr;
  std::size_t size = wanted;
  if (pa_stream_begin_write(stream, &buffer, &size) < 0 || buffer == nullptr) return {};
  // The server may change the size it was asked for, so it is capped at the request and cut to
  // whole pieces.
  size = std::min(size, wanted) / piece_bytes * piece_bytes;
  if (size == 0) {
    // A write that was begun must be either written or cancelled.
    pa_stream_cancel_write(stream);
    return {};
  }
  return {static_cast<float*>(buffer), size / sizeof(float)};
}

std::size_t write_from_fifo_rt(pa_stream* stream, std::size_t frames, FrameFifo& fifo,
                               std::size_t granule) noexcept {
  const std::size_t frame_bytes = fifo.channels() * sizeof(float);
  const std::size_t piece_bytes = granule * frame_bytes;
  const std::size_t asked = frames * frame_bytes;
  std::size_t wanted = asked;
  // `frames` must be whole granules: then begin_write_rt() has nothing to round up, and the
  // subtraction below cannot pass zero.
  while (wanted >= piece_bytes) {
    const std::span<float> out = begin_write_rt(stream, wanted, piece_bytes);
    if (out.empty()) break;
    const std::size_t got = fifo.pop(out);
    // Silence put in for missing frames counts as written.
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(got * fifo.channels()), out.end(), 0.0F);
    pa_stream_write(stream, out.data(), out.size_bytes(), nullptr, 0, PA_SEEK_RELATIVE);
    wanted -= out.size_bytes();
  }
  return (asked - wanted) / frame_bytes;
}

PlaybackUnderruns::PlaybackUnderruns(IoSlipCounter& slips, std::size_t frame_bytes, std::function<void()> changed)
    : slips_(slips), frame_bytes_(frame_bytes), changed_(std::move(changed)) {}

void PlaybackUnderruns::attach(pa_stream* stream) {
  pa_stream_set_underflow_callback(stream, &PlaybackUnderruns::on_underflow, this);
}

void PlaybackUnderruns::detach(pa_stream* stream) {
  pa_stream_set_underflow_callback(stream, nullptr, nullptr);
  // An answer still on its way would call back with this object, so the request is cancelled too.
  if (timing_request_ != nullptr) {
    pa_operation_cancel(timing_request_);
    pa_operation_unref(timing_request_);
    timing_request_ = nullptr;
  }
}

void PlaybackUnderruns::on_underflow(pa_stream* stream, void* data) {
  auto& self = *static_cast<PlaybackUnderruns*>(data);
  // The glitch is counted at once with no cost; on_timing() adds the frames later without counting
  // it again.
  self.slips_.glitch_rt(0, 0);
  if (self.changed_) self.changed_();
  // A second underrun before the first one's answer counts from the first.
  if (self.timing_request_ != nullptr) return;
  self.underrun_at_ = pa_stream_get_underflow_index(stream);
  if (self.underrun_at_ < 0) return;  // a server that does not say
  self.timing_request_ = pa_stream_update_timing_info(stream, &PlaybackUnderruns::on_timing, data);
}

void PlaybackUnderruns::on_timing(pa_stream* stream, int success, void* data) {
  auto& self = *static_cast<PlaybackUnderruns*>(data);
  if (self.timing_request_ != nullptr) {
    pa_operation_unref(self.timing_request_);
    self.timing_request_ = nullptr;
  }
  const pa_timing_info* timing = success != 0 ? pa_stream_get_timing_info(stream) : nullptr;
  // Closed before the checks, so an unusable answer does not leave the underrun open.
  const std::int64_t began = std::exchange(self.underrun_at_, -1);
  if (timing == nullptr || timing->read_index_corrupt != 0 || began < 0 || timing->read_index <= began) return;
  // Both indexes are in bytes: from 38,400 to 42,240 with 8-byte frames is 480 frames, added as
  // both inserted and lost.
  const auto frames = static_cast<std::uint64_t>(timing->read_index - began) / self.frame_bytes_;
  self.slips_.add_frames_rt(frames, frames);
  if (self.changed_) self.changed_();
}

}  // namespace orvena::coreaudio::pulse
