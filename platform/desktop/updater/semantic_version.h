// Semantic versions (semver 2.0): parsing and precedence, for deciding
// whether the feed's version is newer than the running one.
//
//   auto feed = parse_semantic_version("0.3.5-beta.2");
//   if (feed && *feed > *parse_semantic_version("0.3.4")) offer(*feed);
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orvena::desktop::updater {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers; build metadata is dropped

  // Precedence: build metadata never counts, a pre-release comes before its
  // release, identifiers compare numerically or in ASCII order, a numeric one
  // before an alphanumeric one, and a longer list after its prefix.
  std::strong_ordering operator<=>(const SemanticVersion& other) const;
  bool operator==(const SemanticVersion& other) const { return (*this <=> other) == 0; }
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]"; a leading "v" is accepted, as feeds often write it.
Expected<SemanticVersion> parse_semantic_version(std::string_view text);

}  // namespace orvena::desktop::updater
