/*
 * Turns recorded speech into chunks, chunk embeddings into one print with statistics, and prints
 * into JSON files and back. For enrolment, enrollment_chunks cuts the samples and from_segments
 * combines the embeddings the caller made from them. For storage, write_voiceprint checks and
 * serialises a print, and read_voiceprint hands the file's text to from_json. The reader accepts
 * an object, an array of fields by position, or a bare embedding. Non-finite numbers are refused
 * before writing, because JSON has no form for them and the embedding reader rejects the nulls
 * that would replace them.
 */
#include "engine/voicelock/voiceprint.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <system_error>

#include "common/json.h"
#include "common/log.h"
#include "common/regular_file.h"
#include "engine/voicelock/gate.h"

namespace orvena::voicelock {
namespace {

constexpr std::string_view kLogTarget = "orvena_engine::voicelock";

float norm_of(std::span<const float> values) {
  float sum = -0.0f;
  for (const float value : values) sum += value * value;
  return std::sqrt(sum);
}

// values ÷ max(‖values‖, 1e-9)
void normalise(std::span<float> values) {
  // The floor keeps an all-zero vector at zero instead of dividing by zero; {3, 4} has norm 5 and
  // becomes {0.6, 0.8}. A NaN norm passes through std::max in this argument order, so bad input
  // still shows up in finite().
  const float norm = std::max(norm_of(values), 1e-9f);
  for (float& value : values) value /= norm;
}

// NaN and infinity come out of dump() as null.
std::string json_number(float value) { return JsonF32(value).dump(); }

std::string json_optional(const std::optional<float>& value) {
  return value ? json_number(*value) : std::string("null");
}

std::optional<std::uint32_t> read_u32(const JsonF32& value) {
  // Negative numbers, fractions and strings are all refused; 2.0 is not taken for 2.
  if (!value.is_number_unsigned()) return std::nullopt;
  const auto number = value.get<std::uint64_t>();
  // Without this test the cast below would wrap, and 4294967296 would read as 0.
  if (number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(number);
}

std::optional<float> read_f32(const JsonF32& value) {
  // Integers count too, so an embedding may hold 1 instead of 1.0.
  if (!value.is_number()) return std::nullopt;
  return value.get<float>();
}

// A number, or null for an absent value; false for any other type.
bool read_optional_f32(const JsonF32& value, std::optional<float>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  // A wrong type leaves `out` empty and returns false, which makes the callers refuse the whole
  // record.
  out = read_f32(value);
  return out.has_value();
}

std::optional<std::vector<float>> read_embedding(const JsonF32& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<float> embedding;
  embedding.reserve(value.size());
  for (const JsonF32& element : value) {
    const auto number = read_f32(element);
    // One element that is not a number, null included, refuses the whole embedding. An empty array
    // passes here and is refused in from_json.
    if (!number) return std::nullopt;
    embedding.push_back(*number);
  }
  return embedding;
}

// The embedding is the one required key. Other known keys may be absent, but a present key of the
// wrong type refuses the record; unknown keys are ignored.
std::optional<Voiceprint> record_from_object(const JsonF32& object) {
  Voiceprint print;
  const auto embedding = object.find("embedding");
  if (embedding == object.end()) return std::nullopt;
  auto values = read_embedding(*embedding);
  if (!values) return std::nullopt;
  print.embedding = std::move(*values);
  // A record that does not name its segments reads as 0.
  print.segments = 0;
  if (const auto it = object.find("version"); it != object.end()) {
    const auto version = read_u32(*it);
    if (!version) return std::nullopt;
    print.version = *version;
  }
  if (const auto it = object.find("segments"); it != object.end()) {
    const auto segments = read_u32(*it);
    if (!segments) return std::nullopt;
    print.segments = *segments;
  }
  // Both statistics follow one rule: an absent key and null both mean no value.
  for (auto [key, field] : {std::pair{"self_similarity_mean", &print.self_similarity_mean},
                            std::pair{"self_similarity_std", &print.self_similarity_std}}) {
    const auto it = object.find(key);
    if (it != object.end() && !read_optional_f32(*it, *field)) return std::nullopt;
  }
  return print;
}

std::optional<Voiceprint> record_from_array(const JsonF32& array) {
  // Positions are version, embedding, segments, mean and spread, and the last three may be left
  // off: [2, [0.6, 0.8], 3] is complete. The size must be checked before indexing, as reading past
  // the end of a const array is undefined.
  if (array.size() < 2 || array.size() > 5) return std::nullopt;
  Voiceprint print;
  const auto version = read_u32(array[0]);
  auto embedding = read_embedding(array[1]);
  if (!version || !embedding) return std::nullopt;
  print.version = *version;
  print.embedding = std::move(*embedding);
  print.segments = 0;
  if (array.size() > 2) {
    const auto segments = read_u32(array[2]);
    if (!segments) return std::nullopt;
    print.segments = *segments;
  }
  if (array.size() > 3 && !read_optional_f32(array[3], print.self_similarity_mean)) return std::nullopt;
  if (array.size() > 4 && !read_optional_f32(array[4], print.self_similarity_std)) return std::nullopt;
  return print;
}

// Files written before prints carried their statistics: a bare embedding.
std::optional<Voiceprint> legacy_from_array(const JsonF32& array) {
  auto embedding = read_embedding(array);
  if (!embedding) return std::nullopt;
  Voiceprint print;
  // No statistics are set, so such a print gets the default thresholds 0.45 / 0.35.
  print.version = 1;
  print.embedding = std::move(*embedding);
  print.segments = 1;
  return print;
}

}  // namespace

std::optional<Voiceprint> Voiceprint::from_segments(std::span<const std::vector<float>> embeddings) {
  if (embeddings.empty()) return std::nullopt;
  // The first embedding fixes the length: longer ones are cut to it, and shorter ones add nothing
  // to the remaining places.
  const size_t length = embeddings.front().size();
  std::vector<float> sum(length, 0.0f);
  for (const auto& embedding : embeddings) {
    const size_t used = std::min(embedding.size(), length);
    for (size_t k = 0; k < used; ++k) sum[k] += embedding[k];
  }
  Voiceprint print;
  print.version = 2;
  print.segments = static_cast<std::uint32_t>(embeddings.size());
  // Copied, because the raw sum is needed again below. Normalising the sum gives the same
  // direction as normalising the mean, so no division by the count is needed.
  print.embedding = sum;
  normalise(print.embedding);
  // A single chunk has no others to be compared with, so its statistics stay empty.
  if (embeddings.size() < 2) return print;

  // Leave-one-out: how close each chunk is to the mean of all the others.
  std::vector<float> similarities;
  similarities.reserve(embeddings.size());
  for (const auto& embedding : embeddings) {
    const size_t used = std::min(embedding.size(), length);
    std::vector<float> rest(used);
    // Taking the chunk out of the total saves adding up the others each time. For {1, 0} and {0.6,
    // 0.8} the sum is {1.6, 0.8}; without the first chunk {0.6, 0.8} remains, and the similarity
    // is 0.6.
    for (size_t k = 0; k < used; ++k) rest[k] = sum[k] - embedding[k];
    normalise(rest);
    float similarity = -0.0f;
    // Only `rest` is normalised here, so the result is a cosine if the embeddings come in with
    // unit length.
    for (size_t k = 0; k < used; ++k) similarity += embedding[k] * rest[k];
    similarities.push_back(similarity);
  }
  const auto count = static_cast<float>(similarities.size());
  float total = -0.0f;
  for (const float similarity : similarities) total += similarity;
  const float mean = total / count;
  float squares = -0.0f;
  for (const float similarity : similarities) squares += (similarity - mean) * (similarity - mean);
  print.self_similarity_mean = mean;
  // Divides by the count, not by the count less one: similarities 0.9, 0.8 and 0.7 give mean 0.8
  // and spread about 0.082.
  print.self_similarity_std = std::sqrt(squares / count);
  return print;
}

// Writes the keys in a fixed order, with null for a statistic that is absent.
std::string Voiceprint::to_json() const {
  std::string text = "{\"version\":" + std::to_string(version) + ",\"embedding\":[";
  for (size_t i = 0; i < embedding.size(); ++i) {
    if (i > 0) text += ',';
    text += json_number(embedding[i]);
  }
  text += "],\"segments\":" + std::to_string(segments);
  text += ",\"self_similarity_mean\":" + json_optional(self_similarity_mean);
  text += ",\"self_similarity_std\":" + json_optional(self_similarity_std) + "}";
  return text;
}

std::optional<Voiceprint> Voiceprint::from_json(std::string_view text) {
  // The reader takes a NUL byte for the end of the text: a print followed by
  // a NUL and anything at all would otherwise read as valid.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // The parser keeps the last of two equal keys; a record that names one of
  // its keys twice is refused instead of silently picking one.
  std::set<std::string> top_level_keys;
  bool duplicate_key = false;
  const JsonF32::parser_callback_t track_keys = [&](int depth, JsonF32::parse_event_t event, JsonF32& parsed) {
    // The depth test comes first, so keys of nested objects never enter the set and may repeat a
    // top-level name.
    if (event == JsonF32::parse_event_t::key && depth == 1 &&
        !top_level_keys.insert(parsed.get<std::string>()).second) {
      duplicate_key = true;
    }
    // Keeps every element; the callback observes and filters nothing.
    return true;
  };
  // With exceptions off, malformed text yields a discarded value, which the next line turns into
  // nullopt.
  const JsonF32 value = JsonF32::parse(text.begin(), text.end(), track_keys, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;

  std::optional<Voiceprint> print;
  if (value.is_object() && !duplicate_key) print = record_from_object(value);
  if (value.is_array()) {
    // The record form is tried first. A bare [0.6, 0.8] fails it, since 0.6 is no version, and so
    // does [1, 0], since 0 is no embedding; both then read as legacy prints.
    print = record_from_array(value);
    if (!print) print = legacy_from_array(value);
  }
  // An empty embedding would give no similarity to compare, so it counts as no print.
  if (!print || print->embedding.empty()) return std::nullopt;
  return print;
}

bool Voiceprint::finite() const {
  // An absent statistic passes: a one-chunk print is still finite.
  const auto is_finite = [](const std::optional<float>& value) { return !value || std::isfinite(*value); };
  return std::ranges::all_of(embedding, [](float value) { return std::isfinite(value); }) &&
         is_finite(self_similarity_mean) && is_finite(self_similarity_std);
}

std::vector<std::vector<float>> enrollment_chunks(std::span<const float> samples) {
  SpeechActivity activity;
  std::vector<float> kept;
  kept.reserve(samples.size());
  // Whole frames only; a shorter remainder at the end is dropped. One activity object sees the
  // frames in order, and those it accepts are joined, so a chunk may span a removed pause.
  for (size_t start = 0; start + kFrameSamples <= samples.size(); start += kFrameSamples) {
    const auto frame = samples.subspan(start, kFrameSamples);
    if (activity.update_rt(frame)) kept.insert(kept.end(), frame.begin(), frame.end());
  }
  std::vector<std::vector<float>> chunks;
  // Chunks do not overlap, and speech left over after the last full one is not used.
  for (size_t start = 0; start + kEnrollmentChunkSamples <= kept.size(); start += kEnrollmentChunkSamples) {
    chunks.emplace_back(kept.begin() + static_cast<std::ptrdiff_t>(start),
                        kept.begin() + static_cast<std::ptrdiff_t>(start + kEnrollmentChunkSamples));
  }
  return chunks;
}

std::filesystem::path voiceprint_path(const std::filesystem::path& app_data_dir) {
  return app_data_dir / "voiceprint.json";
}

Status write_voiceprint(const std::filesystem::path& path, const Voiceprint& print) {
  // Checked before the disk is touched, so a refused print leaves an existing file as it was.
  if (!print.finite()) return Error("voiceprint holds values that are not finite numbers; it would not read back");
  std::error_code error;
  // A directory that already exists is no error. A bare file name has no parent, and `error` then
  // stays clear.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), error);
  if (error) return Error("cannot create " + path.parent_path().string(), Error(error.message()));
  // 0600 is octal: read and write for the owner, nothing for others.
  return write_file_atomically(path.string(), print.to_json(), 0600);
}

// The caller gets nullopt for a failed read, for no text and for text that is not a valid print;
// of these, only the failed read is logged here.
std::optional<Voiceprint> read_voiceprint(const std::filesystem::path& path) {
  const auto text = read_regular_file(path);
  if (!text) {
    ORVENA_WARN(kLogTarget, "Voiceprint file unreadable, Voice Lock not enrolled",
                log::field("error", text.error().chain()));
    return std::nullopt;
  }
  // `text` wraps an optional: the first test was for a read error, this one is for a read that
  // gave no text.
  if (!*text) return std::nullopt;
  return Voiceprint::from_json(**text);
}

}  // namespace orvena::voicelock
