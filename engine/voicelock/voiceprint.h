// What Voice Lock knows of the enrolled user: one unit-length speaker
// embedding and how consistent the enrolment chunks were, stored in
// voiceprint.json in the application data directory.
//
//   auto chunks = enrollment_chunks(processed_take);       // 1.5 s of speech each
//   ... embed each chunk ...
//   auto print = Voiceprint::from_segments(embeddings);
//   (void)write_voiceprint(voiceprint_path(data_dir), *print);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orvena::voicelock {

inline constexpr size_t kEnrollmentChunkSamples = 72000;  // 1.5 s at 48 kHz

struct Voiceprint {
  std::uint32_t version = 2;  // 1 for prints read from the legacy bare-array form
  std::vector<float> embedding;
  std::uint32_t segments = 0;
  // Mean and population standard deviation of the leave-one-out similarities;
  // present only for prints of two or more chunks.
  std::optional<float> self_similarity_mean;
  std::optional<float> self_similarity_std;

  // Nothing for an empty list.
  static std::optional<Voiceprint> from_segments(std::span<const std::vector<float>> embeddings);
  // One line of compact JSON, keys in declaration order; each f32 in its
  // shortest round-trip form, non-finite values and absent fields as null.
  std::string to_json() const;
  // The record form (object or positional array), else the legacy bare
  // array of numbers; nothing for anything else or an empty embedding.
  static std::optional<Voiceprint> from_json(std::string_view text);
  // Every value is a finite number. Only such a print reads back from its
  // file as itself: a non-finite value is written as null, which the reader
  // refuses in the embedding.
  bool finite() const;

  bool operator==(const Voiceprint&) const = default;
};

// The take's speech frames (the gate's speech rule, fresh state), cut into
// whole 72000-sample chunks; the remainder is not used.
std::vector<std::vector<float>> enrollment_chunks(std::span<const float> samples_48k);

// <application data directory>/voiceprint.json; nothing is created.
std::filesystem::path voiceprint_path(const std::filesystem::path& app_data_dir);

// Creates the missing parent folders and replaces the file atomically, so a
// failure never leaves a torn or emptied print behind. The file is the
// owner's alone (0600): a voiceprint identifies its speaker. A print that is
// not `finite()` is refused and the file left as it was.
Status write_voiceprint(const std::filesystem::path& path, const Voiceprint& print);

// The print stored at `path`; nothing when there is no file or it holds no
// valid print. Something there that cannot be read as a file (a folder, a
// FIFO, an unreadable file) also gives nothing, with one warning, and never
// blocks or throws: start-up goes on without a voiceprint.
std::optional<Voiceprint> read_voiceprint(const std::filesystem::path& path);

}  // namespace orvena::voicelock
