/*
 * Fills the feed's address template and turns the feed's JSON answer into a FeedRelease. Version,
 * notes and date are read from the top level; the address and signature come from the platform's
 * entry, or from the top level when there is no "platforms" member. The first problem found is
 * returned as an error, so a release is returned only with all its required members.
 */
#include "platform/desktop/updater/update_feed.h"

#include "common/json.h"

namespace orvena::desktop::updater {

namespace {

// The search resumes after the inserted value, so a value that contains the placeholder is not
// expanded again and the loop ends.
void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

// A member that must be a string when present.
Expected<std::optional<std::string>> optional_string(const Json& object, const char* name) {
  const auto found = object.find(name);
  // An explicit null counts as absent, which lets a feed send "notes": null.
  if (found == object.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) return Error(std::string("the update feed's \"") + name + "\" is not a string");
  return std::optional<std::string>(found->get<std::string>());
}

Expected<std::string> required_string(const Json& object, const char* name) {
  auto value = optional_string(object, name);
  if (!value) return std::move(value).error();
  // The outer value tells whether reading worked, the inner one whether the member was there. An
  // empty string counts as present.
  if (!*value) return Error(std::string("the update feed has no \"") + name + "\"");
  return std::move(**value);
}

}  // namespace

std::string fill_endpoint(std::string_view endpoint_template, std::string_view target, std::string_view arch,
                          std::string_view current_version) {
  std::string url(endpoint_template);
  replace_all(url, "{{target}}", target);
  replace_all(url, "{{arch}}", arch);
  replace_all(url, "{{current_version}}", current_version);
  return url;
}

Expected<FeedRelease> parse_update_feed(std::string_view json_text, std::string_view platform_key) {
  auto parsed = parse_json(json_text, "the update feed");
  if (!parsed) return std::move(parsed).error();
  const Json& feed = *parsed;
  if (!feed.is_object()) return Error("the update feed is not a JSON object");

  FeedRelease release;
  auto version = required_string(feed, "version");
  auto notes = optional_string(feed, "notes");
  auto pub_date = optional_string(feed, "pub_date");
  if (!version) return std::move(version).error();
  if (!notes) return std::move(notes).error();
  if (!pub_date) return std::move(pub_date).error();
  release.version = std::move(*version);
  release.notes = std::move(*notes);
  release.pub_date = std::move(*pub_date);

  const Json* package = &feed;
  // Once "platforms" is present it decides alone: a missing entry is an error, even if the top
  // level has a url and signature.
  if (const auto platforms = feed.find("platforms"); platforms != feed.end()) {
    // find runs only on an object; anything else takes the end iterator and is refused by the next
    // condition.
    const auto entry = platforms->is_object() ? platforms->find(platform_key) : platforms->end();
    if (!platforms->is_object() || entry == platforms->end() || !entry->is_object()) {
      return Error("the update feed has no package for " + std::string(platform_key));
    }
    package = &*entry;
  }
  auto url = required_string(*package, "url");
  auto signature = required_string(*package, "signature");
  if (!url) return std::move(url).error();
  if (!signature) return std::move(signature).error();
  release.url = std::move(*url);
  release.signature = std::move(*signature);
  return release;
}

}  // namespace orvena::desktop::updater
