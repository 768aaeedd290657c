// Hands a playback stream what the server asks for, from a ring: called from
// the stream's write callback on the client's loop thread. The ring stands in
// silence where it is short, so the server always gets every byte it asked for
// that the stream can take.
//
//   void on_write(pa_stream* stream, std::size_t wanted, void* data) {
//     write_from_ring_rt(stream, wanted, channels, ring, now_ns);
//   }
#pragma once

#include <pulse/stream.h>

#include <cstddef>
#include <cstdint>

#include "platform/coreaudio/pulse/stream_ring.h"

namespace orvena::coreaudio::pulse {

void write_from_ring_rt(pa_stream* stream, std::size_t wanted, std::size_t channels, StreamRing& ring,
                        std::uint64_t now_ns) noexcept;

}  // namespace orvena::coreaudio::pulse
