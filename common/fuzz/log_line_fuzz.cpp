// libFuzzer target: any bytes as the text of a log record (its message, a
// field's name and value) and as NO_COLOR. The record's line is
// one line of UTF-8 without a control character of its own: without colours
// none at all, with colours only the escapes of the colours themselves. It
// holds the text's printable ASCII in order, and NO_COLOR turns the
// colours off only when it is non-empty UTF-8.
// Seeds: common/fuzz/log_line_corpus.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/log.h"
#include "common/testing/fuzz_check.h"
#include "common/utf8.h"

namespace {

using orvena::log::Field;
using orvena::log::Record;

bool valid_utf8(std::string_view text) { return orvena::utf8_lossy(text) == text; }

// No C0 control, DEL or C1 control; ESC only as the start of "ESC [ digits m".
bool only_colour_escapes(std::string_view line) {
  for (std::size_t at = 0; at < line.size();) {
    const orvena::Utf8Sequence sequence = orvena::decode_utf8(line, at);
    const long c = sequence.code_point;
    if (c == 0x1b) {
      std::size_t end = at + 1;
      if (end >= line.size() || line[end] != '[') return false;
      ++end;
      while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
      if (end >= line.size() || line[end] != 'm') return false;
      at = end + 1;
      continue;
    }
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
    at += sequence.length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Field fields[] = {{"value", std::string(text)}, {std::string(text), "1"}};
  const Record record{{}, orvena::log::Level::Warn, "orvena", text, fields};

  const std::string plain = orvena::log::format_line(record, false);
  ORVENA_FUZZ_CHECK(valid_utf8(plain));
  ORVENA_FUZZ_CHECK(only_colour_escapes(plain) && plain.find('\x1b') == std::string::npos);
  const std::string coloured = orvena::log::format_line(record, true);
  ORVENA_FUZZ_CHECK(valid_utf8(coloured));
  ORVENA_FUZZ_CHECK(only_colour_escapes(coloured));

  // The printable ASCII of the text stays, in order, after the target.
  constexpr std::string_view kStart = "1970-01-01T00:00:00.000000Z  WARN orvena: ";
  ORVENA_FUZZ_CHECK(plain.starts_with(kStart));
  std::size_t matched = 0;
  for (const char c : std::string_view(plain).substr(kStart.size())) {
    while (matched < text.size() && !(text[matched] >= 0x20 && text[matched] < 0x7f)) ++matched;
    if (matched < text.size() && c == text[matched]) ++matched;
  }
  while (matched < text.size() && !(text[matched] >= 0x20 && text[matched] < 0x7f)) ++matched;
  ORVENA_FUZZ_CHECK(matched == text.size());

  const std::string no_color(text.substr(0, text.find('\0')));  // the environment ends it at a NUL
  ORVENA_FUZZ_CHECK(orvena::log::colours_from_env_value(no_color.c_str()) ==
                    (no_color.empty() || !valid_utf8(no_color)));
  return 0;
}
