// libFuzzer target: any bytes as the model archive (gzip, then tar, then the
// members and "config.ini"). Nothing may crash or allocate without bound;
// refusals are Error values. Seeds: deepfilter/fuzz/corpus/archive.
#include <cstddef>
#include <cstdint>
#include <span>

#include "deepfilter/df_params.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto params = orvena::deepfilter::DfParams::from_bytes(std::span(data, size));
  (void)params;
  return 0;
}
