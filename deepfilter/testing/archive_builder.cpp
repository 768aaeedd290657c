/*
 * Assembles tar archives in memory for tests and compresses them as gzip. Each add method appends
 * a 512-byte header block and then its padded content to one growing buffer, with any extension
 * header placed ahead of the member it describes. tar() finishes a copy of that buffer, and gzip()
 * compresses the result.
 */
#include "deepfilter/testing/archive_builder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <zlib.h>

namespace orvena::deepfilter::testing {
namespace {

// A view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A pax record "<len> <key>=<value>\n" whose length counts its own digits.
std::string pax_record(std::string_view key, std::string_view value) {
  const std::size_t body = 1 + key.size() + 1 + value.size() + 1;
  // The length is searched for because adding digits can lengthen the number itself. For a body of
  // 98, 99 and 100 do not fit, while 101 does: 3 digits + 98.
  std::size_t length = body + 1;
  while (std::to_string(length).size() + body != length) ++length;
  return std::to_string(length) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

}  // namespace

void ArchiveBuilder::header(std::string_view name, char type, std::size_t size) {
  std::uint8_t block[512] = {};
  // Longer names are cut at 100 bytes; shorter ones are ended by the zeros already in the block.
  std::memcpy(block, name.data(), std::min<std::size_t>(name.size(), 100));
  std::snprintf(reinterpret_cast<char*>(block + 100), 8, "%07o", 0644);
  std::snprintf(reinterpret_cast<char*>(block + 108), 8, "%07o", 0);
  std::snprintf(reinterpret_cast<char*>(block + 116), 8, "%07o", 0);
  // Eleven octal digits and a NUL fill the 12-byte field.
  std::snprintf(reinterpret_cast<char*>(block + 124), 12, "%011zo", size);
  // A fixed time, so equal input gives equal archive bytes.
  std::snprintf(reinterpret_cast<char*>(block + 136), 12, "%011o", 1684851180u);
  block[156] = static_cast<std::uint8_t>(type);
  std::memcpy(block + 257, "ustar", 6);
  std::memcpy(block + 263, "00", 2);
  // The checksum is defined over the header with its own field read as spaces, so this must come
  // after every other field and before the sum. The six digits and NUL written afterwards leave
  // the last space in place.
  std::memset(block + 148, ' ', 8);
  unsigned sum = 0;
  for (std::uint8_t b : block) sum += b;
  std::snprintf(reinterpret_cast<char*>(block + 148), 8, "%06o", sum);
  tar_.insert(tar_.end(), std::begin(block), std::end(block));
}

void ArchiveBuilder::content(std::span<const std::uint8_t> bytes) {
  tar_.insert(tar_.end(), bytes.begin(), bytes.end());
  // Pads to a whole block: 700 bytes get 324 zeros. The outer remainder keeps an exact multiple,
  // or empty content, from gaining an extra block.
  tar_.resize(tar_.size() + (512 - bytes.size() % 512) % 512, 0);
}

ArchiveBuilder& ArchiveBuilder::add(std::string_view path, std::span<const std::uint8_t> bytes, bool pax_mtime) {
  if (pax_mtime) {
    const std::string records = pax_record("mtime", "1684851180.4531722");
    // Uses the last path component; without a slash, npos + 1 wraps to 0 and the whole path is
    // taken.
    header("PaxHeaders/" + std::string(path.substr(path.rfind('/') + 1)), 'x', records.size());
    content(as_bytes(records));
  }
  header(path, '0', bytes.size());
  content(bytes);
  return *this;
}

ArchiveBuilder& ArchiveBuilder::add(std::string_view path, std::string_view text, bool pax_mtime) {
  return add(path, as_bytes(text), pax_mtime);
}

ArchiveBuilder& ArchiveBuilder::add_with_pax_path(std::string_view path, std::string_view text) {
  const std::string records = pax_record("path", path);
  header("PaxHeaders/long", 'x', records.size());
  content(as_bytes(records));
  // A reader that ignores the preceding path record would report this name, which lets a test
  // notice.
  header("truncated-name", '0', text.size());
  content(as_bytes(text));
  return *this;
}

ArchiveBuilder& ArchiveBuilder::add_with_gnu_long_name(std::string_view path, std::string_view text) {
  std::string name(path);
  // The GNU long name is stored with its terminating NUL, which therefore counts in the size.
  name += '\0';
  header("././@LongLink", 'L', name.size());
  content(as_bytes(name));
  header("truncated-name", '0', text.size());
  content(as_bytes(text));
  return *this;
}

ArchiveBuilder& ArchiveBuilder::add_global_pax_header() {
  const std::string records = pax_record("comment", "made by the tests");
  header("GlobalHead.0", 'g', records.size());
  content(as_bytes(records));
  return *this;
}

ArchiveBuilder& ArchiveBuilder::add_directory(std::string_view path) {
  header(path, '5', 0);
  return *this;
}

std::vector<std::uint8_t> ArchiveBuilder::tar() const {
  std::vector<std::uint8_t> out = tar_;
  out.resize(out.size() + 1024, 0);
  // Rounds up to whole records: 4096 bytes become 10240.
  out.resize((out.size() + 10239) / 10240 * 10240, 0);
  return out;
}

std::vector<std::uint8_t> ArchiveBuilder::gzip() const { return gzip_bytes(tar()); }

std::vector<std::uint8_t> gzip_bytes(std::span<const std::uint8_t> data) {
  z_stream s{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper instead of a zlib one.
  if (deflateInit2(&s, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound covers the worst case, so a single deflate call with Z_FINISH can complete.
  std::vector<std::uint8_t> out(deflateBound(&s, data.size()) + 64);
  s.next_in = const_cast<Bytef*>(data.data());
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  // Freed before the result is checked, so the throw below does not leak the stream state.
  deflateEnd(&s);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return out;
}

// The directory falls back to a path relative to the working directory; an unreadable file throws.
std::vector<std::uint8_t> read_model_member(std::string_view name) {
  const char* dir = std::getenv("ORVENA_MODELS_DIR");
  const std::string path = std::string(dir != nullptr ? dir : "../shared/models") + "/DeepFilterNet3_onnx/" +
                           std::string(name);
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace orvena::deepfilter::testing
