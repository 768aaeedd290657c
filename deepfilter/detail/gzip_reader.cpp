/*
 * Inflates one gzip member from memory in pieces as large as the caller asks for. open() points a
 * zlib stream at the compressed bytes, and read() continues where the previous call stopped until
 * finished is set. The bytes are not copied, so they must outlive the reader.
 */
#include "deepfilter/detail/gzip_reader.h"

#include <limits>
#include <string>

#include <zlib.h>

namespace orvena::deepfilter::detail {

struct GzipReader::State {
  // Zeroed, so that inflateEnd merely returns an error code when open() gives up before
  // inflateInit2. zlib's internal state points back to this struct, which must therefore keep its
  // address; moving the unique_ptr does not change it.
  z_stream stream{};
  bool finished = false;
  ~State() { inflateEnd(&stream); }
};

GzipReader::GzipReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
GzipReader::GzipReader(GzipReader&&) noexcept = default;
GzipReader& GzipReader::operator=(GzipReader&&) noexcept = default;
GzipReader::~GzipReader() = default;

Expected<GzipReader> GzipReader::open(std::span<const std::uint8_t> compressed) {
  auto state = std::make_unique<State>();
  // zlib's avail_in is 32-bit; the stored archive is a few megabytes.
  if (compressed.size() > std::numeric_limits<uInt>::max()) return Error("gzip data too large");
  state->stream.next_in = const_cast<Bytef*>(compressed.data());
  state->stream.avail_in = static_cast<uInt>(compressed.size());
  // 16 + MAX_WBITS: a gzip wrapper only, so plain zlib or raw deflate data is refused.
  const int rc = inflateInit2(&state->stream, 16 + MAX_WBITS);
  if (rc != Z_OK) {
    const char* why = state->stream.msg != nullptr ? state->stream.msg : "out of memory";
    return Error(std::string("gzip decoder could not start: ") + why);
  }
  return GzipReader(std::move(state));
}

Expected<std::size_t> GzipReader::read(std::span<std::uint8_t> out) {
  z_stream& s = state_->stream;
  std::size_t written = 0;
  while (written < out.size() && !state_->finished) {
    const std::size_t want = std::min<std::size_t>(out.size() - written, std::numeric_limits<uInt>::max());
    s.next_out = out.data() + written;
    s.avail_out = static_cast<uInt>(want);
    const int rc = inflate(&s, Z_NO_FLUSH);
    // avail_out counts down: with 4096 wanted and 96 left, this call produced 4000 bytes. They are
    // added before rc is examined because the call that ends the stream can deliver data too.
    written += want - s.avail_out;
    if (rc == Z_STREAM_END) {
      state_->finished = true;
    } else if (rc == Z_BUF_ERROR && s.avail_in == 0) {
      return Error("corrupt deflate stream: unexpected end of gzip data");
    } else if (rc != Z_OK) {
      const std::string why = s.msg != nullptr ? s.msg : zError(rc);
      return Error("corrupt deflate stream: " + why);
    }
  }
  return written;
}

}  // namespace orvena::deepfilter::detail
