// libFuzzer target: decode_utf8 and utf8_lossy on any bytes. The repaired text
// is well-formed by the independent table below (Unicode's well-formed byte
// sequences), repairing it again changes nothing, well-formed input comes out
// unchanged, and every sequence decoded re-encodes to its own bytes.
// Seeds: common/fuzz/corpus. Build and run: see cmake/Orvena.cmake.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/testing/fuzz_check.h"
#include "common/utf8.h"

namespace {

// Length of the well-formed sequence at `at`, or 0.
std::size_t well_formed(std::string_view text, std::size_t at) {
  struct Row {
    unsigned char lead_low, lead_high, second_low, second_high;
    std::size_t length;
  };
  static constexpr Row kRows[] = {
      {0x00, 0x7F, 0, 0, 1},       {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3},
      {0xE1, 0xEC, 0x80, 0xBF, 3}, {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3},
      {0xF0, 0xF0, 0x90, 0xBF, 4}, {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
  };
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  for (const Row& row : kRows) {
    if (byte(at) < row.lead_low || byte(at) > row.lead_high) continue;
    if (at + row.length > text.size()) return 0;
    if (row.length == 1) return 1;
    if (byte(at + 1) < row.second_low || byte(at + 1) > row.second_high) return 0;
    for (std::size_t i = 2; i < row.length; ++i) {
      if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    }
    return row.length;
  }
  return 0;
}

bool is_well_formed(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = well_formed(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::size_t at = 0; at < text.size();) {
    const orvena::Utf8Sequence sequence = orvena::decode_utf8(text, at);
    ORVENA_FUZZ_CHECK(sequence.length >= 1 && at + sequence.length <= text.size());
    ORVENA_FUZZ_CHECK((sequence.code_point >= 0) == (well_formed(text, at) == sequence.length));
    if (sequence.code_point >= 0) {
      std::string again;
      orvena::append_utf8(sequence.code_point, again);
      ORVENA_FUZZ_CHECK(again == text.substr(at, sequence.length));
    }
    at += sequence.length;
  }
  const std::string repaired = orvena::utf8_lossy(text);
  ORVENA_FUZZ_CHECK(is_well_formed(repaired));
  ORVENA_FUZZ_CHECK(orvena::utf8_lossy(repaired) == repaired);
  if (is_well_formed(text)) ORVENA_FUZZ_CHECK(repaired == text);
  return 0;
}
