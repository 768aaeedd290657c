/*
 * Exercises the two text functions the updater relies on: one fills an endpoint template, the
 * other turns the feed's JSON into version, notes, date, address and signature. Both work on
 * strings alone, so no server is started here. Good feeds are checked field by field, while bad
 * ones must end in an error that tells what is wrong.
 */
#include "platform/desktop/updater/update_feed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvena::desktop::updater {
namespace {

using ::testing::HasSubstr;

// `{{arch}}` stands in the path and again in the query, so replacing just the first occurrence
// would fail here.
TEST(UpdateFeedTest, FillsEveryPlaceholder) {
  EXPECT_EQ(fill_endpoint("https://x.test/update/{{target}}/{{arch}}/{{current_version}}?again={{arch}}", "linux",
                          "x86_64", "0.3.4"),
            "https://x.test/update/linux/x86_64/0.3.4?again=x86_64");
}

TEST(UpdateFeedTest, ReadsThePlatformsPackageOrTheTopLevelOne) {
  auto per_platform = parse_update_feed(
      R"({"version":"0.3.5","notes":"Fixes","pub_date":"2025-05-01T00:00:00Z",
          "platforms":{"darwin-x86_64":{"url":"https://x/mac","signature":"m"},
                       "linux-x86_64":{"url":"https://x/linux","signature":"l"}}})",
      "linux-x86_64");
  ASSERT_TRUE(per_platform) << per_platform.error().chain();
  EXPECT_EQ(per_platform->version, "0.3.5");
  EXPECT_EQ(per_platform->notes, "Fixes");
  EXPECT_EQ(per_platform->pub_date, "2025-05-01T00:00:00Z");
  EXPECT_EQ(per_platform->url, "https://x/linux");
  EXPECT_EQ(per_platform->signature, "l");

  auto top_level = parse_update_feed(R"({"version":"0.3.5","url":"https://x/p","signature":"s"})", "linux-x86_64");
  ASSERT_TRUE(top_level) << top_level.error().chain();
  // Missing notes stay absent instead of becoming an empty string, and the updater hands that
  // difference on to its caller.
  EXPECT_EQ(top_level->notes, std::nullopt);
  EXPECT_EQ(top_level->url, "https://x/p");
}

TEST(UpdateFeedTest, RefusesIncompleteOrMistypedFeeds) {
  struct Case {
    const char* json;
    const char* error;
  };
  const std::vector<Case> cases = {
      {R"({"version":"0.3.5","platforms":{"darwin-x86_64":{"url":"u","signature":"s"}}})", "no package for linux-x86_64"},
      {R"({"version":"0.3.5","platforms":{"linux-x86_64":{"url":"u"}}})", "no \"signature\""},
      {R"({"version":"0.3.5","signature":"s"})", "no \"url\""},
      {R"({"url":"u","signature":"s"})", "no \"version\""},
      {R"({"version":5,"url":"u","signature":"s"})", "\"version\" is not a string"},
      {R"({"version":"0.3.5","notes":["a"],"url":"u","signature":"s"})", "\"notes\" is not a string"},
      {R"(["0.3.5"])", "not a JSON object"},
      {R"({"version":"0.3.5",)", "invalid JSON"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_update_feed(c.json, "linux-x86_64");
    ASSERT_FALSE(parsed) << c.json;
    // A substring is enough, so the wording around the telling part may change.
    EXPECT_THAT(parsed.error().chain(), HasSubstr(c.error)) << c.json;
  }
}

}  // namespace
}  // namespace orvena::desktop::updater
