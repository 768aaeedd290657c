/*
 * Checks ordering, equality and refusal of semantic versions by parsing short texts and comparing
 * the results.
 */
#include "platform/desktop/updater/semantic_version.h"

#include <gtest/gtest.h>

namespace orvena::desktop::updater {
namespace {

// A text that fails to parse is reported and becomes 0.0.0, so the test carries on.
SemanticVersion v(std::string_view text) {
  auto parsed = parse_semantic_version(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : SemanticVersion{};
}

TEST(SemanticVersionTest, PrecedenceFollowsTheStandardsExampleChain) {
  const std::vector<std::string_view> ascending = {
      "0.3.3",         "0.3.4-alpha",  "0.3.4-alpha.1", "0.3.4-alpha.beta", "0.3.4-beta", "0.3.4-beta.2",
      "0.3.4-beta.11", "0.3.4-rc.1",   "0.3.4",         "0.3.5",            "0.4.0",      "0.10.0",
      "1.0.0",         "10.0.0"};
  // Neighbours are compared in both directions. The list puts "beta.2" before "beta.11" and
  // "0.4.0" before "0.10.0", which plain text order would reverse.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(v(ascending[i]), v(ascending[i + 1])) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(v(ascending[i + 1]), v(ascending[i]));
  }
}

TEST(SemanticVersionTest, BuildMetadataAndALeadingVDoNotCount) {
  EXPECT_EQ(v("0.3.4+build.7"), v("0.3.4"));
  EXPECT_EQ(v("v0.3.4"), v("0.3.4"));
  EXPECT_EQ(v("0.3.5-rc.1+x"), v("0.3.5-rc.1"));
}

TEST(SemanticVersionTest, RejectsWhatIsNotASemanticVersion) {
  // "-1.0.0" reads as an empty core with a pre-release, and the last number is above the 64-bit
  // maximum of 18446744073709551615.
  for (std::string_view text : {"", "0.3", "0.3.4.1", "01.3.4", "0.3.x", "0.3.4-", "0.3.4-01", "0.3.4-a..b",
                                "0.3.4+", "0.3.4-a_b", " 0.3.4", "0.3.4 ", "-1.0.0", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_semantic_version(text)) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace orvena::desktop::updater
