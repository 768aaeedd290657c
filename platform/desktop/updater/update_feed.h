// The update feed: the endpoint template with its three placeholders, and
// the JSON the feed answers with when there is a release:
//
//   {"version":"0.3.5","notes":"…","pub_date":"2025-05-01T00:00:00Z",
//    "platforms":{"linux-x86_64":{"url":"https://…","signature":"…"}}}
//
// or, from a feed that answers per platform already, `url` and `signature`
// beside `version` instead of `platforms`.
//
//   std::string url = fill_endpoint(settings.endpoints[0], "linux", "x86_64", "0.3.4");
//   auto release = parse_update_feed(body, "linux-x86_64");
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orvena::desktop::updater {

struct FeedRelease {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
};

// Replaces every "{{target}}", "{{arch}}" and "{{current_version}}".
std::string fill_endpoint(std::string_view endpoint_template, std::string_view target, std::string_view arch,
                          std::string_view current_version);

Expected<FeedRelease> parse_update_feed(std::string_view json_text, std::string_view platform_key);

}  // namespace orvena::desktop::updater
