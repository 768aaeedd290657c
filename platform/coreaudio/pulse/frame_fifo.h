// Interleaved float frames queued on one thread: a stream callback that runs
// its device's I/O cycles keeps here what the server delivered beyond a whole
// cycle, or what a cycle made beyond the server's request. Fixed capacity;
// allocates only when made.
//
//   FrameFifo fifo(2, 4800);
//   fifo.push(delivered);                 // frames x 2 samples
//   while (fifo.available() >= 480) ...   // a cycle pops 480
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace orvena::coreaudio::pulse {

class FrameFifo {
 public:
  FrameFifo(std::size_t channels, std::size_t capacity_frames);

  // Appends whole frames; returns how many fitted (the rest are not stored).
  std::size_t push(std::span<const float> interleaved) noexcept;
  std::size_t push_silence(std::size_t frames) noexcept;
  // Fills `interleaved` from the front; returns the frames taken (fewer when short).
  std::size_t pop(std::span<float> interleaved) noexcept;
  std::size_t drop(std::size_t frames) noexcept;
  void clear() noexcept { head_ = 0, size_ = 0; }

  std::size_t available() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t channels() const noexcept { return channels_; }

 private:
  std::size_t channels_;
  std::size_t capacity_;
  std::vector<float> samples_;
  std::size_t head_ = 0;  // first queued frame
  std::size_t size_ = 0;  // queued frames
};

}  // namespace orvena::coreaudio::pulse
