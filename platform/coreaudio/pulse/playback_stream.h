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
//     write_from_fifo_rt(stream, wanted, fifo);
//   }
#pragma once

#include <pulse/stream.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/coreaudio/io_slips.h"
#include "platform/coreaudio/pulse/frame_fifo.h"

namespace orvena::coreaudio::pulse {

// Hands the server `wanted` bytes from the front of `fifo`, silence where it
// runs short (the caller has filled it first). Loop thread.
void write_from_fifo_rt(pa_stream* stream, std::size_t wanted, FrameFifo& fifo) noexcept;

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
