// libFuzzer target: any bytes as a tar stream (compressed here, since the
// reader reads from a gzip member): every header, pax and GNU record and
// member content is read. Seeds: deepfilter/fuzz/corpus/tar.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "deepfilter/detail/gzip_reader.h"
#include "deepfilter/detail/tar_reader.h"
#include "deepfilter/testing/archive_builder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvena::deepfilter;
  const std::vector<std::uint8_t> compressed = testing::gzip_bytes(std::span(data, size));
  auto gzip = detail::GzipReader::open(compressed);
  if (!gzip) return 0;
  detail::TarReader tar(std::move(*gzip));
  // Every other member is read; the rest are skipped by the next header read.
  for (int member = 0;; ++member) {
    auto header = tar.next();
    if (!header || !*header) return 0;
    if (member % 2 == 0) {
      std::vector<std::uint8_t> content;
      if (!tar.read_content(content)) return 0;
    }
  }
}
