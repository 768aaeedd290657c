// Streaming decoder of one gzip member (RFC 1952) held in memory. The model
// archive is read member by member through it, so a damaged deflate stream is
// reported by whichever read reaches the damage (a tar header or a member's
// content), as the archive reader expects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/error.h"

namespace orvena::deepfilter::detail {

class GzipReader {
 public:
  // Fails only when the decoder cannot be set up (out of memory).
  static Expected<GzipReader> open(std::span<const std::uint8_t> compressed);

  GzipReader(GzipReader&&) noexcept;
  GzipReader& operator=(GzipReader&&) noexcept;
  ~GzipReader();

  // Fills `out` as far as the stream goes; returns the number of bytes written,
  // short only at the end of the member. A damaged header, deflate data or
  // checksum, or compressed data that ends early, is an error.
  Expected<std::size_t> read(std::span<std::uint8_t> out);

 private:
  struct State;
  explicit GzipReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace orvena::deepfilter::detail
