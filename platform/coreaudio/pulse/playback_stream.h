// What every playback stream of the program shares: handing the server what
// it asks for, and measuring what an underrun cost.
//
// A playback stream never prebuffers: when the server finds it empty, the
// sink plays silence and its read index runs ahead of what was written, so
// the late frames that follow are dropped and everything after them plays on
// time. An underrun thus inserts a stretch of silence and loses as many
// frames, and PlaybackUnderruns counts both: the underrun callback says where
// the silence began, and the server's read index soon after, where it had got
// to by then. The server does not say when it resumed, so the frames counted
// are the most the underrun can have cost (by the time the answer comes, the
// late frames are usually there and the silence over).
//
//   PlaybackUnderruns underruns(slips, frame_bytes, [this] { announce(); });
//   underruns.attach(stream);           // with the client's lock held
//   ...
//   void on_write(pa_stream* stream, std::size_t wanted, void* data) {
//     const std::size_t frames = whole_granules(wanted / frame_bytes, granule);
//     ...                                 // fill the fifo with `frames`
//     write_from_fifo_rt(stream, frames, fifo, granule);
//   }
#pragma once

#include <pulse/stream.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "platform/coreaudio/io_slips.h"
#include "platform/coreaudio/pulse/frame_fifo.h"

namespace orvena::coreaudio::pulse {

// The fewest frames that last a whole number of microseconds at `rate` (6 at
// 48 kHz, 441 at 44.1 kHz). A null sink keeps its time by adding up how long
// each piece it plays lasts, in whole microseconds rounded down, and a piece
// ends where one of the stream's writes ended: a piece of any other length
// makes the sink run a fraction of a microsecond early. Once a stalled server
// had moved its reading off the writes' edges, its requests came in odd sizes
// for good and the sink played 160 ppm fast, a drift every stream after it
// then had to follow. Every write of the program is a multiple of this.
std::size_t whole_microsecond_frames(std::uint32_t rate) noexcept;

// What to write for a request of `frames`: rounded up to whole `granule`s.
// The server asks for as much less the next time.
std::size_t whole_granules(std::size_t frames, std::size_t granule) noexcept;

// A buffer of the server's for `bytes` rounded up to whole pieces of
// `piece_bytes`, or as many whole pieces of it as the server gives; empty,
// with nothing begun, when it gives less than one. pa_stream_write() ends it.
// Loop thread.
std::span<float> begin_write_rt(pa_stream* stream, std::size_t bytes, std::size_t piece_bytes) noexcept;

// Hands the server `frames` frames from the front of `fifo`, silence where it
// runs short (the caller has filled it first), in pieces of whole `granule`s
// (`frames` is one). The frames written: fewer only when the server gives no
// buffer for more. Loop thread.
std::size_t write_from_fifo_rt(pa_stream* stream, std::size_t frames, FrameFifo& fifo, std::size_t granule) noexcept;

class PlaybackUnderruns {
 public:
  // `changed` runs on the loop thread after a count changed.
  PlaybackUnderruns(IoSlipCounter& slips, std::size_t frame_bytes, std::function<void()> changed);

  // With the client's lock held; the stream must outlive the attachment
  // (detach() before it is unreferenced).
  void attach(pa_stream* stream);
  void detach(pa_stream* stream);

 private:
  static void on_underflow(pa_stream* stream, void* self);
  static void on_timing(pa_stream* stream, int success, void* self);

  IoSlipCounter& slips_;
  const std::size_t frame_bytes_;
  std::function<void()> changed_;
  // Loop thread: the server's read index where the last underrun began, -1 when none is open.
  std::int64_t underrun_at_ = -1;
  // Loop thread (or the lock's holder): the timing request in flight, cancelled on detach.
  pa_operation* timing_request_ = nullptr;
};

}  // namespace orvena::coreaudio::pulse
