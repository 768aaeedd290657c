// libFuzzer target: up to three versions, one per line, as a feed could
// write them. Precedence is a strong order: a version equals itself, equal
// versions have the same numbers and pre-release, the order is antisymmetric
// and transitive; a leading "v" and build metadata change nothing, and a
// pre-release comes before its release.
// Seeds: platform/desktop/updater/fuzz/corpus/semantic_version.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/testing/fuzz_check.h"
#include "platform/desktop/updater/semantic_version.h"

namespace {

using orvena::desktop::updater::SemanticVersion;
using orvena::desktop::updater::parse_semantic_version;

bool same_fields(const SemanticVersion& a, const SemanticVersion& b) {
  return a.major == b.major && a.minor == b.minor && a.patch == b.patch && a.pre_release == b.pre_release;
}

void check_one(std::string_view text, const SemanticVersion& version) {
  ORVENA_FUZZ_CHECK((version <=> version) == 0);
  if (!text.starts_with('v')) {
    const auto prefixed = parse_semantic_version("v" + std::string(text));
    ORVENA_FUZZ_CHECK(prefixed && same_fields(*prefixed, version));
  }
  if (text.find('+') == std::string_view::npos) {
    const auto built = parse_semantic_version(std::string(text) + "+build.7");
    ORVENA_FUZZ_CHECK(built && same_fields(*built, version));
  }
  if (!version.pre_release.empty()) {
    SemanticVersion release = version;
    release.pre_release.clear();
    ORVENA_FUZZ_CHECK(version < release);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<SemanticVersion> versions;
  for (int line = 0; line < 3 && !text.empty(); ++line) {
    const std::size_t end = text.find('\n');
    const std::string_view part = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const auto version = parse_semantic_version(part);
    if (!version) continue;
    check_one(part, *version);
    versions.push_back(*version);
  }
  for (const SemanticVersion& a : versions) {
    for (const SemanticVersion& b : versions) {
      ORVENA_FUZZ_CHECK((a <=> b) == (0 <=> (b <=> a)));
      ORVENA_FUZZ_CHECK((a == b) == same_fields(a, b));
      for (const SemanticVersion& c : versions) {
        if (a <= b && b <= c) ORVENA_FUZZ_CHECK(a <= c);
      }
    }
  }
  return 0;
}
