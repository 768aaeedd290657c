/*
 * Parses version text from the outside in and orders the results. The build part is checked and
 * cut off first, then the pre-release list, and what is left must be exactly three numbers.
 * Comparison relies on the parser having refused leading zeros in numeric identifiers.
 */
#include "platform/desktop/updater/semantic_version.h"

#include <algorithm>
#include <charconv>

namespace orvena::desktop::updater {

namespace {

bool is_numeric(std::string_view identifier) {
  return !identifier.empty() && std::all_of(identifier.begin(), identifier.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view identifier) {
  return !identifier.empty() && std::all_of(identifier.begin(), identifier.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
         });
}

// Gives at least one part and keeps empty ones: "a..b" becomes "a", "", "b", and empty text one
// empty part, which the callers' checks then refuse. The parts view the caller's text.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// "0" passes and "01" does not; from_chars reports a number too large for 64 bits as an error.
bool parse_number(std::string_view text, std::uint64_t& out) {
  if (!is_numeric(text) || (text.size() > 1 && text.front() == '0')) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

std::strong_ordering compare_identifiers(const std::string& a, const std::string& b) {
  const bool a_numeric = is_numeric(a);
  const bool b_numeric = is_numeric(b);
  if (a_numeric && b_numeric) {
    // Comparing length and then digits works for numbers of any size without converting them: "2"
    // comes before "11" because it is shorter.
    if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros: longer is larger
    return a.compare(b) <=> 0;
  }
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::strong_ordering SemanticVersion::operator<=>(const SemanticVersion& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  // The operands are swapped on purpose: a release has an empty list but ranks higher. For "0.3.4"
  // against "0.3.4-rc.1" this compares 2 with 0, giving greater; two releases give equal.
  if (pre_release.empty() || other.pre_release.empty()) return other.pre_release.size() <=> pre_release.size();
  const std::size_t common = std::min(pre_release.size(), other.pre_release.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (auto c = compare_identifiers(pre_release[i], other.pre_release[i]); c != 0) return c;
  }
  return pre_release.size() <=> other.pre_release.size();
}

Expected<SemanticVersion> parse_semantic_version(std::string_view text) {
  const Error invalid("invalid version \"" + std::string(text) + "\"");
  std::string_view rest = text;
  if (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  // The plus sign goes first because build metadata may contain hyphens: in "1.0.0+a-b" the hyphen
  // starts no pre-release.
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    for (std::string_view identifier : split(rest.substr(plus + 1), '.')) {
      if (!is_identifier(identifier)) return invalid;
    }
    rest = rest.substr(0, plus);
  }
  SemanticVersion version;
  // Only the first hyphen separates; later ones belong to the identifiers, so "1.0.0-a-b" has the
  // single identifier "a-b".
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (std::string_view identifier : split(rest.substr(dash + 1), '.')) {
      if (!is_identifier(identifier) || (is_numeric(identifier) && identifier.size() > 1 && identifier.front() == '0')) {
        return invalid;
      }
      version.pre_release.emplace_back(identifier);
    }
    rest = rest.substr(0, dash);
  }
  const std::vector<std::string_view> core = split(rest, '.');
  if (core.size() != 3 || !parse_number(core[0], version.major) || !parse_number(core[1], version.minor) ||
      !parse_number(core[2], version.patch)) {
    return invalid;
  }
  return version;
}

}  // namespace orvena::desktop::updater
