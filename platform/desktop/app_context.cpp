/*
 * Parses three-part version text strictly: it splits at the first two dots and accepts the result
 * only when each part is a plain decimal number.
 */
#include "platform/desktop/app_context.h"

#include <charconv>

namespace orvena::desktop {
namespace {

// "0" passes but "01" does not. Signs, trailing characters and values above 4294967295 are refused
// too.
std::optional<std::uint32_t> version_part(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  const auto first = text.find('.');
  const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto major = version_part(text.substr(0, first));
  const auto minor = version_part(text.substr(first + 1, second - first - 1));
  const auto patch = version_part(text.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  return SemanticVersion{*major, *minor, *patch};
}

}  // namespace orvena::desktop
