/*
 * Keeps frames in a ring: head_ is the oldest queued frame, and the write position is derived from
 * head_ and size_. Positions count frames and are scaled by channels_ only to index samples_. Each
 * call moves what fits or what is queued and returns that number; nothing here locks.
 */
#include "platform/coreaudio/pulse/frame_fifo.h"

#include <algorithm>
#include <cassert>

namespace orvena::coreaudio::pulse {

FrameFifo::FrameFifo(std::size_t channels, std::size_t capacity_frames)
    : channels_(channels), capacity_(capacity_frames), samples_(channels * capacity_frames, 0.0F) {
  assert(channels > 0 && capacity_frames > 0);
}

std::size_t FrameFifo::push(std::span<const float> interleaved) noexcept {
  // The division ignores a trailing partial frame, and the free space caps the rest, so unread
  // frames are not overwritten.
  const std::size_t frames = std::min(interleaved.size() / channels_, capacity_ - size_);
  std::size_t tail = (head_ + size_) % capacity_;
  for (std::size_t done = 0; done < frames;) {
    // A run stops at the end of the storage. With capacity 7 and the tail at 3, five frames go in
    // as a run of 4 and then 1 at the start.
    const std::size_t run = std::min(frames - done, capacity_ - tail);
    std::copy_n(interleaved.begin() + static_cast<std::ptrdiff_t>(done * channels_), run * channels_,
                samples_.begin() + static_cast<std::ptrdiff_t>(tail * channels_));
    done += run;
    tail = (tail + run) % capacity_;
  }
  size_ += frames;
  return frames;
}

std::size_t FrameFifo::push_silence(std::size_t frames) noexcept {
  frames = std::min(frames, capacity_ - size_);
  std::size_t tail = (head_ + size_) % capacity_;
  for (std::size_t done = 0; done < frames;) {
    const std::size_t run = std::min(frames - done, capacity_ - tail);
    std::fill_n(samples_.begin() + static_cast<std::ptrdiff_t>(tail * channels_), run * channels_, 0.0F);
    done += run;
    tail = (tail + run) % capacity_;
  }
  size_ += frames;
  return frames;
}

std::size_t FrameFifo::pop(std::span<float> interleaved) noexcept {
  // When the queue is short, the rest of the caller's buffer is left as it was.
  const std::size_t frames = std::min(interleaved.size() / channels_, size_);
  for (std::size_t done = 0; done < frames;) {
    const std::size_t run = std::min(frames - done, capacity_ - head_);
    std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(head_ * channels_), run * channels_,
                interleaved.begin() + static_cast<std::ptrdiff_t>(done * channels_));
    done += run;
    head_ = (head_ + run) % capacity_;
  }
  size_ -= frames;
  return frames;
}

std::size_t FrameFifo::drop(std::size_t frames) noexcept {
  frames = std::min(frames, size_);
  // Dropped samples stay in the storage until a later push overwrites them.
  head_ = (head_ + frames) % capacity_;
  size_ -= frames;
  return frames;
}

}  // namespace orvena::coreaudio::pulse
