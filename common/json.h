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
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace orvena {

using Json = nlohmann::json;
using JsonF32 = nlohmann::basic_json<std::map, std::vector, std::string, bool, std::int64_t, std::uint64_t, float>;
using RecordJson =
    nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, std::int64_t, std::uint64_t, float>;

// Parses text; a syntax error comes back as an Error naming what was parsed.
Expected<Json> parse_json(std::string_view text, std::string_view what);

// Writes `bytes` to `path` so that a crash never leaves a torn file: a
// temporary file of its own in the same folder, flushed, then renamed over
// the target. Concurrent writers of one path never tear it: the last rename wins.
// The temporary file is created owner-only and given `mode` before the first
// byte is written, so a file written with 0600 is never readable by others.
Status write_file_atomically(const std::string& path, std::string_view bytes, unsigned mode = 0644);

}  // namespace orvena
