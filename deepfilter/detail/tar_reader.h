// Reader of a POSIX tar stream (ustar headers, pax extended headers and GNU
// long names) coming out of a gzip member. Extended headers are applied to the
// member they precede and never show up as members themselves.
//
//   TarReader tar(std::move(gzip));
//   while (true) {
//     auto member = tar.next();            // header of the next member
//     if (!member) return member.error();
//     if (!*member) break;                 // end of the archive
//     auto bytes = tar.read_content();     // optional; skipped otherwise
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "deepfilter/detail/gzip_reader.h"

namespace orvena::deepfilter::detail {

struct TarMember {
  std::string path;  // raw bytes of the path, as stored (not necessarily UTF-8)
  std::uint64_t size = 0;
  char type = '0';  // ustar type flag: '0' (or NUL) a regular file, '5' a directory, …
};

class TarReader {
 public:
  explicit TarReader(GzipReader source) : source_(std::move(source)) {}

  // The next member's header, or nullopt after the last member (a zero block
  // or the end of the stream on a block boundary).
  Expected<std::optional<TarMember>> next();

  // The current member's whole content, appended to `out`.
  Status read_content(std::vector<std::uint8_t>& out);

 private:
  Status read_exact(std::uint8_t* out, std::size_t size);
  Status skip(std::uint64_t size);
  Status skip_rest_of_member();

  GzipReader source_;
  std::uint64_t unread_content_ = 0;  // of the current member
  std::uint64_t padding_ = 0;         // after the current member's content
};

}  // namespace orvena::deepfilter::detail
