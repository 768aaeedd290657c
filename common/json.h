// JSON through nlohmann-json. `Json` keeps numbers as doubles (an f32 stored in
// it is widened: 0.08f writes as 0.07999999821186066); `JsonF32` keeps them as
// floats and writes each in its shortest round-trip form (0.08f writes 0.08).
// Both keep object members sorted by name and write non-finite numbers as null.
// `RecordJson` is the form of records answered to the page: members in the
// order they are set (a record's declared order) and f32 numbers written
// shortest, non-finite ones as null.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace orvena {

using Json = nlohmann::json;
using JsonF32 = nlohmann::basic_json<std::map, std::vector, std::string, bool, std::int64_t, std::uint64_t, float>;
using RecordJson =
    nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, std::int64_t, std::uint64_t, float>;

// How deep JSON from outside may nest. Copying, comparing and writing a
// value recurse once per level: some 100 000 levels (200 KB of "[") overflow
// the stack of whichever thread touches the value next, while our files,
// replies and messages nest a handful of levels.
inline constexpr int kMaxJsonDepth = 128;

// Parses text nested at most kMaxJsonDepth deep; a syntax error, deeper
// nesting or a NUL byte comes back as an Error naming what was parsed.
// (The JSON reader takes a NUL byte for the end of the text: unchecked,
// `{"a":1}` followed by a NUL and anything at all would read as that object.)
Expected<Json> parse_json(std::string_view text, std::string_view what);

// A parser callback that refuses, and skips without recursion, every array
// or object opened inside kMaxJsonDepth others, and sets `too_deep`.
template <class JsonType>
typename JsonType::parser_callback_t json_depth_limit(bool& too_deep) {
  return [&too_deep](int depth, typename JsonType::parse_event_t event, JsonType&) {
    using Event = typename JsonType::parse_event_t;
    if ((event == Event::object_start || event == Event::array_start) && depth >= kMaxJsonDepth) too_deep = true;
    return !too_deep;
  };
}

// Exactly one JSON value nested at most kMaxJsonDepth deep, optionally
// surrounded by white space; anything else (a NUL byte included) is a
// discarded value (`is_discarded()`). Never throws. `JsonType` is any
// nlohmann JSON type.
template <class JsonType = Json>
JsonType parse_json_value(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return JsonType(JsonType::value_t::discarded);
  bool too_deep = false;
  JsonType value = JsonType::parse(text, json_depth_limit<JsonType>(too_deep), /*allow_exceptions=*/false);
  if (too_deep) return JsonType(JsonType::value_t::discarded);
  return value;
}

// Writes `bytes` to `path` so that a crash never leaves a torn file: a
// temporary file of its own in the same folder, flushed, then renamed over
// the target. Concurrent writers of one path never tear it: the last rename wins.
// The file is created with `mode` less the process's umask, as open(2) creates
// one: the default leaves the user's umask in charge, and 0600 keeps the file
// to its owner whatever the umask, from its creation on, so no one else can
// open it even while it is written.
Status write_file_atomically(const std::string& path, std::string_view bytes, unsigned mode = 0666);

}  // namespace orvena
