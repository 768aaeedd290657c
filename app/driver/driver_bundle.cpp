/*
 * Finds the carried driver bundle and reads the version a bundle declares. read_bundle_version
 * loads the whole file and hands it to bundle_version_in, which rejects invalid UTF-8 first, then
 * searches for the markers in order and trims the text between them. Every failure on the way ends
 * in an empty optional, while an element with nothing but white space gives an empty string.
 */
#include "app/driver/driver_bundle.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "common/utf8.h"

namespace orvena::app::driver {

namespace {

// A negative code point, which marks an invalid sequence, matches no range here, so trimming stops
// at it.
bool is_white_space(long c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Sequence sequence = decode_utf8(text, at);
    if (sequence.code_point < 0) return false;
    at += sequence.length;
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> resource_driver_path(const std::optional<std::filesystem::path>& resource_dir) {
  if (!resource_dir) return std::nullopt;
  const std::filesystem::path bundle = *resource_dir / kResourceDriverPath;
  struct stat info{};
  // Tests existence only; the kind of file and its permissions are not looked at.
  if (::stat((bundle / kDriverExecutable).c_str(), &info) != 0) return std::nullopt;
  return bundle;
}

std::optional<std::string> read_bundle_version(const std::filesystem::path& bundle) {
  std::ifstream in(bundle / kVersionFile, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bundle_version_in(text);
}

std::optional<std::string> bundle_version_in(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;

  constexpr std::string_view kKey = "<key>CFBundleVersion</key>";
  constexpr std::string_view kOpen = "<string>";
  constexpr std::string_view kClose = "</string>";
  const std::size_t key = text.find(kKey);
  if (key == std::string::npos) return std::nullopt;
  // Starts after the key, so a <string> that stands before it is ignored, while other text between
  // the two is skipped.
  const std::size_t open = text.find(kOpen, key + kKey.size());
  if (open == std::string::npos) return std::nullopt;
  const std::size_t start = open + kOpen.size();
  const std::size_t close = text.find(kClose, start);
  if (close == std::string::npos) return std::nullopt;
  return std::string(trim_unicode_white_space(text.substr(start, close - start)));
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Sequence sequence = decode_utf8(text, begin);
    if (!is_white_space(sequence.code_point)) break;
    begin += sequence.length;
  }
  std::size_t end = begin;
  // Sequences are decoded forwards, and end moves only past those that are not white space: for
  // "1.0 beta  " it stops after the last "a", keeping the inner space. If all was white space, end
  // stays at begin and the result is empty.
  for (std::size_t at = begin; at < text.size();) {
    const Utf8Sequence sequence = decode_utf8(text, at);
    at += sequence.length;
    if (!is_white_space(sequence.code_point)) end = at;
  }
  return text.substr(begin, end - begin);
}

}  // namespace orvena::app::driver
