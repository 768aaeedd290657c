/*
 * Copies from the ring straight into buffers that the server lends, piece by piece, until less
 * than one frame of the request is left.
 */
#include "platform/coreaudio/pulse/playback_write.h"

#include <algorithm>
#include <span>

namespace orvena::coreaudio::pulse {

void write_from_ring_rt(pa_stream* stream, std::size_t wanted, std::size_t channels, StreamRing& ring,
                        std::uint64_t now_ns) noexcept {
  const std::size_t frame_bytes = channels * sizeof(float);
  while (wanted >= frame_bytes) {
    void* buffer = nullptr;
    std::size_t size = wanted;
    if (pa_stream_begin_write(stream, &buffer, &size) < 0 || buffer == nullptr) return;
    // The lent buffer may differ from the request, and only whole frames go out: of 100 bytes at 8
    // a frame, 96 are written and 4 end the loop.
    size = std::min(size, wanted) / frame_bytes * frame_bytes;
    if (size == 0) {
      pa_stream_cancel_write(stream);
      return;
    }
    ring.read_rt(std::span<float>(static_cast<float*>(buffer), size / sizeof(float)), now_ns);
    pa_stream_write(stream, buffer, size, nullptr, 0, PA_SEEK_RELATIVE);
    wanted -= size;
  }
}

}  // namespace orvena::coreaudio::pulse
