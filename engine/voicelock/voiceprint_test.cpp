/*
 * Checks how a voiceprint is built, written as JSON, read back and kept on disk. Chunk embeddings
 * go through from_segments into a print, to_json and from_json must agree on its text form, and
 * write_voiceprint and read_voiceprint carry that text to and from a file. The enrolment cutter is
 * tested with synthetic takes whose frame counts make the chunk arithmetic exact. The tests share
 * no state: those that touch the disk work in a folder of their own.
 */
#include "engine/voicelock/voiceprint.h"

#include <cmath>
#include <functional>
#include <optional>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/log.h"
#include "common/testing/files.h"

namespace orvena::voicelock {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(VoiceprintJson, WritesCompactRecordInFieldOrder) {
  // The embedding covers the awkward spellings: 1.0 keeps its decimal point, so it does not turn
  // into an integer, and 1e-7f takes an exponent of two digits, 1e-07.
  Voiceprint print{2, {0.01f, -0.12f, 1.0f, 1e-7f}, 6, 0.81f, 0.04f};
  EXPECT_EQ(print.to_json(),
            R"({"version":2,"embedding":[0.01,-0.12,1.0,1e-07],"segments":6,)"
            R"("self_similarity_mean":0.81,"self_similarity_std":0.04})");
  // NaN and infinity both come out as null, and so do an absent mean and a NaN deviation. The text
  // alone cannot tell these apart.
  print.embedding = {kNaN, std::numeric_limits<float>::infinity()};
  print.self_similarity_mean = std::nullopt;
  print.self_similarity_std = kNaN;
  EXPECT_EQ(print.to_json(),
            R"({"version":2,"embedding":[null,null],"segments":6,"self_similarity_mean":null,"self_similarity_std":null})");
}

TEST(VoiceprintJson, EveryFiniteFloatReadsBackExactly) {
  // 1.1754944e-38f is the smallest normal float, so the statistics are tried at the edge of the
  // range too.
  Voiceprint print{2, {}, 3, 0.33333334f, 1.1754944e-38f};
  // These values lie within ±1/7 and mostly have no short decimal form, so a writer that rounds to
  // a fixed number of digits would lose bits here.
  for (int i = 0; i < 256; ++i) print.embedding.push_back(std::sin(static_cast<float>(i) * 0.37f) / 7.0f);
  // The smallest subnormal and the largest finite float are the two ends of what must survive: the
  // reader may neither flush the first to zero nor refuse the second as too large.
  print.embedding.push_back(std::numeric_limits<float>::denorm_min());
  print.embedding.push_back(std::numeric_limits<float>::max());
  const auto read = Voiceprint::from_json(print.to_json());
  ASSERT_TRUE(read.has_value());
  // The defaulted operator== compares each field exactly, so a single float that is off in its
  // last bit fails the test. It would not work for a print holding NaN, which is unequal to
  // itself.
  EXPECT_EQ(*read, print);
}

TEST(VoiceprintJson, ReadingTable) {
  struct Case {
    const char* name;
    std::string_view text;
    std::optional<Voiceprint> expected;
  };
  // Defaults differ by form: an object without version or segments reads as version 2 with 0
  // segments, while the legacy bare array gives version 1 with 1 segment. In the NUL case the
  // explicit length 20 takes in the NUL after 19 characters of JSON; a view made from the plain
  // literal would end before it. 4294967296 is 2^32, one more than a 32-bit version can hold.
  const Case cases[] = {
      {"legacy bare array", "[0.5, 0.5]", Voiceprint{1, {0.5f, 0.5f}, 1, {}, {}}},
      {"embedding alone", R"({"embedding":[0.1]})", Voiceprint{2, {0.1f}, 0, {}, {}}},
      {"integers are numbers", R"({"version":7,"embedding":[1,-2],"segments":3})", Voiceprint{7, {1, -2}, 3, {}, {}}},
      {"null statistics are absent",
       R"({"version":2,"embedding":[0.1],"segments":2,"self_similarity_mean":null,"self_similarity_std":0.5})",
       Voiceprint{2, {0.1f}, 2, {}, 0.5f}},
      {"unknown keys are ignored", R"({"embedding":[0.1],"note":{"a":[1,2]},"extra":"x"})",
       Voiceprint{2, {0.1f}, 0, {}, {}}},
      {"positional record", "[2,[0.25],4,0.9,0.01]", Voiceprint{2, {0.25f}, 4, 0.9f, 0.01f}},
      {"short positional record", "[3,[0.25]]", Voiceprint{3, {0.25f}, 0, {}, {}}},
      {"trailing line feed", "{\"embedding\":[0.1]}\n", Voiceprint{2, {0.1f}, 0, {}, {}}},
      {"leading and trailing blanks", " \t\r\n[0.5]\r\n ", Voiceprint{1, {0.5f}, 1, {}, {}}},
      {"missing embedding", R"({"version":2})", std::nullopt},
      {"empty embedding", R"({"embedding":[]})", std::nullopt},
      {"empty array", "[]", std::nullopt},
      {"trailing garbage", "{\"embedding\":[0.1]}x", std::nullopt},
      {"NUL then anything", std::string_view("{\"embedding\":[0.1]}\0x", 20), std::nullopt},
      {"not JSON", "voiceprint", std::nullopt},
      {"empty text", "", std::nullopt},
      {"decimal version", R"({"version":2.0,"embedding":[0.1]})", std::nullopt},
      {"version as text", R"({"version":"2","embedding":[0.1]})", std::nullopt},
      {"any whole version reads", R"({"version":3,"embedding":[0.1]})", Voiceprint{3, {0.1f}, 0, {}, {}}},
      {"truncated file", R"({"version":2,"embedding":[0.1,0.2)", std::nullopt},
      {"negative segments", R"({"embedding":[0.1],"segments":-1})", std::nullopt},
      {"version out of range", R"({"version":4294967296,"embedding":[0.1]})", std::nullopt},
      {"string in embedding", R"({"embedding":[0.1,"x"]})", std::nullopt},
      {"null in embedding", R"({"embedding":[0.1,null]})", std::nullopt},
      {"statistic of wrong type", R"({"embedding":[0.1],"self_similarity_std":"0.1"})", std::nullopt},
      {"key given twice", R"({"embedding":[0.1],"embedding":[0.2]})", std::nullopt},
      {"six positional fields", "[2,[0.25],4,0.9,0.01,0]", std::nullopt},
      {"nested arrays are no legacy print", "[[0.1],[0.2]]", std::nullopt},
      {"a bare number", "0.5", std::nullopt},
  };
  for (const Case& c : cases) {
    // Two optionals are equal when both are empty or both hold equal prints, so one check serves
    // accepted and refused texts alike.
    EXPECT_EQ(Voiceprint::from_json(c.text), c.expected) << c.name;
  }
}

TEST(VoiceprintJson, ReadsNumbersAsTheyStand) {
  const auto print = Voiceprint::from_json("[3, 4]");
  ASSERT_TRUE(print.has_value());
  EXPECT_EQ(print->embedding, (std::vector<float>{3.0f, 4.0f}));  // not normalised again
  // These are the digits of 0.1 as a double, far more than a float needs; the reader has to round
  // them to the nearest float, not refuse them.
  const auto long_digits = Voiceprint::from_json(R"({"embedding":[0.1000000000000000055511151231257827]})");
  ASSERT_TRUE(long_digits.has_value());
  EXPECT_EQ(long_digits->embedding[0], 0.1f);
  // Beyond the f32 range the file is damaged, not a print of infinities.
  EXPECT_FALSE(Voiceprint::from_json(R"({"embedding":[1e39]})").has_value());
}

TEST(VoiceprintJson, NotANumberStatisticReadsBackAbsent) {
  const Voiceprint print{2, {0.6f, 0.8f}, 2, kNaN, 0.0f};
  const auto read = Voiceprint::from_json(print.to_json());
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->self_similarity_mean.has_value());
  // A deviation of exactly 0 is a real value and must not be mistaken for an absent one.
  EXPECT_EQ(read->self_similarity_std, 0.0f);
}

TEST(VoiceprintSegments, MeanEmbeddingAndLeaveOneOutStatistics) {
  EXPECT_FALSE(Voiceprint::from_segments({}).has_value());

  // The vector has length 5, so 3/5 and 4/5 show that the result is scaled to unit length. With
  // one chunk there is no other to compare it with, hence no statistics.
  const std::vector<std::vector<float>> one = {{3.0f, 4.0f}};
  const auto single = Voiceprint::from_segments(one);
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(single->segments, 1u);
  EXPECT_NEAR(single->embedding[0], 0.6f, 1e-7f);
  EXPECT_NEAR(single->embedding[1], 0.8f, 1e-7f);
  EXPECT_FALSE(single->self_similarity_mean.has_value());
  EXPECT_FALSE(single->self_similarity_std.has_value());

  // Leaving one out leaves its twin, so both similarities are 1 and their spread is 0.
  const std::vector<std::vector<float>> twins = {{0.6f, 0.8f}, {0.6f, 0.8f}};
  const auto same = Voiceprint::from_segments(twins);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->version, 2u);
  EXPECT_NEAR(*same->self_similarity_mean, 1.0f, 1e-6f);
  EXPECT_NEAR(*same->self_similarity_std, 0.0f, 1e-6f);

  // Three unit vectors: e0 and e1 at 90°, e2 between them. Each is compared
  // with the normalised sum of the other two.
  const float h = std::sqrt(0.5f);
  const std::vector<std::vector<float>> three = {{1, 0}, {0, 1}, {h, h}};
  const auto spread = Voiceprint::from_segments(three);
  ASSERT_TRUE(spread.has_value());
  // With h about 0.7071, e1 + e2 is (0.7071, 1.7071) with length 1.8478, which gives s0 of about
  // 0.3827. By symmetry e1 scores the same against e0 + e2, which is why s0 counts twice below.
  const double s0 = h / std::hypot(h, 1 + h);  // e0 · (e1 + e2)/‖·‖
  const double s2 = 1.0;                              // e2 · (e0 + e1)/‖·‖
  const double mean = (2 * s0 + s2) / 3;
  // The mean is about 0.5885 and the deviation about 0.2910. Dividing by 3, not 2, makes it the
  // population deviation; the sample form would give about 0.356.
  const double std_dev = std::sqrt((2 * (s0 - mean) * (s0 - mean) + (s2 - mean) * (s2 - mean)) / 3);
  EXPECT_NEAR(*spread->self_similarity_mean, mean, 1e-6);
  EXPECT_NEAR(*spread->self_similarity_std, std_dev, 1e-6);
  // The three vectors add up to (1 + h, 1 + h), so the mean direction lies on the diagonal with
  // both components near 0.7071.
  EXPECT_NEAR(spread->embedding[0], spread->embedding[1], 1e-7f);
  EXPECT_NEAR(std::hypot(spread->embedding[0], spread->embedding[1]), 1.0f, 1e-6f);
}

TEST(VoiceprintSegments, ShorterEmbeddingsContributeTheirPrefix) {
  // The result has three values, like the first embedding. The second adds only its two values,
  // and the 5 at the end of the third is dropped, so the sum is (1, 1, 1) and each component
  // becomes 1/√3, about 0.577.
  const std::vector<std::vector<float>> mixed = {{1, 0, 0}, {0, 1}, {0, 0, 1, 5}};
  const auto print = Voiceprint::from_segments(mixed);
  ASSERT_TRUE(print.has_value());
  ASSERT_EQ(print->embedding.size(), 3u);
  for (const float value : print->embedding) EXPECT_NEAR(value, 1 / std::sqrt(3.0f), 1e-6f);
}

// A frame is 480 samples, 10 ms at 48 kHz. The tone, about 382 Hz at amplitude 0.1, has to count
// as speech under the gate's rule, or no chunks would come out.
std::vector<float> speech_frames(size_t frames) {
  std::vector<float> samples(frames * 480);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * std::sin(static_cast<float>(i) * 0.05f);
  return samples;
}

TEST(EnrollmentChunks, KeepsOnlyActiveFramesInWholeChunks) {
  // A chunk of 72000 samples is 150 frames, so 1500 frames give 10 chunks, 299 give one with 149
  // left over, and 149 give none.
  EXPECT_EQ(enrollment_chunks(speech_frames(1500)).size(), 10u);  // 15 s
  EXPECT_EQ(enrollment_chunks(speech_frames(299)).size(), 1u);
  EXPECT_EQ(enrollment_chunks(speech_frames(300)).size(), 2u);
  EXPECT_TRUE(enrollment_chunks(speech_frames(149)).empty());

  // Leading digital silence is dropped; the speech and its 8 hangover frames
  // stay, and a partial last frame is ignored.
  std::vector<float> take(50 * 480, 0.0f);
  const std::vector<float> speech = speech_frames(142);
  take.insert(take.end(), speech.begin(), speech.end());
  // Twenty silent frames outlast the 8 of hangover, so 12 must be dropped. The extra 100 samples
  // do not fill a frame of 480.
  take.resize(take.size() + 20 * 480 + 100, 0.0f);
  const auto chunks = enrollment_chunks(take);
  ASSERT_EQ(chunks.size(), 1u);  // 142 + 8 frames = exactly one chunk
  ASSERT_EQ(chunks[0].size(), kEnrollmentChunkSamples);
  EXPECT_EQ(chunks[0][0], speech[0]);
  // The last speech sample sits at index 68159, which places the speech at the very start of the
  // chunk with none of the 50 silent frames before it.
  EXPECT_EQ(chunks[0][142 * 480 - 1], speech.back());
  EXPECT_EQ(chunks[0].back(), 0.0f);
}

// A file that cannot be opened gives an empty string, so the comparison in the test fails and
// nothing throws.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(VoiceprintFile, WritesIntoNewFoldersAndReplacesWholeFiles) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "voiceprint_file_test";
  // Leftovers of an earlier run are cleared first; otherwise the data folder might exist already
  // and its creation would go untested.
  std::filesystem::remove_all(dir);
  const auto path = voiceprint_path(dir / "data");
  EXPECT_EQ(path, dir / "data" / "voiceprint.json");

  const Voiceprint first{2, {0.6f, 0.8f}, 2, 0.9f, 0.01f};
  ASSERT_TRUE(write_voiceprint(path, first));
  EXPECT_EQ(Voiceprint::from_json(read_file(path)), first);
  // This print's JSON is shorter than the first one's, so writing over the old bytes without
  // truncating would leave a tail that the exact comparison below catches.
  const Voiceprint second{2, {1.0f}, 1, {}, {}};
  ASSERT_TRUE(write_voiceprint(path, second));
  EXPECT_EQ(read_file(path), second.to_json());
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));

  // A print that would not read back is refused; the file keeps the last one.
  for (const Voiceprint& broken : {Voiceprint{2, {0.6f, kNaN}, 2, 0.9f, 0.01f},
                                   Voiceprint{2, {std::numeric_limits<float>::infinity()}, 1, {}, {}},
                                   Voiceprint{2, {0.6f, 0.8f}, 2, 0.9f, kNaN}}) {
    // The three prints break in different places: one embedding value beside a good one, the only
    // embedding value, and a statistic with a sound embedding.
    EXPECT_FALSE(broken.finite());
    const Status written = write_voiceprint(path, broken);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "voiceprint holds values that are not finite numbers; it would not read back");
    EXPECT_EQ(read_file(path), second.to_json());
  }

  // A folder in the way of the parent: the error comes back, nothing written.
  std::ofstream(dir / "blocker") << "x";
  // Here blocker is a regular file, so it cannot serve as the parent folder and the write has to
  // fail before anything is stored.
  EXPECT_FALSE(write_voiceprint(dir / "blocker" / "voiceprint.json", first));
  EXPECT_EQ(read_file(dir / "blocker"), "x");
  std::filesystem::remove_all(dir);
}

// A voiceprint identifies its speaker: the file is its owner's alone,
// whatever the umask.
TEST(VoiceprintFile, IsWrittenForItsOwnerOnly) {
  testing::TemporaryFolder folder;
  const auto path = voiceprint_path(folder.path());
  // A umask can only take permission bits away. With 0 it takes none, so the 0600 must come from
  // the writer itself; from the second turn on, the write also replaces an existing file.
  for (const mode_t umask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
    // The mask belongs to the whole process, so it is put back before the first ASSERT, which
    // could leave the test early. The loop variable hides the function's name, hence the leading
    // ::.
    const mode_t saved = ::umask(umask);
    const Status written = write_voiceprint(path, Voiceprint{2, {1.0f}, 1, {}, {}});
    ::umask(saved);
    ASSERT_TRUE(written) << written.error().chain();
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // 07777 drops the file type but keeps the setuid, setgid and sticky bits, so those must be
    // clear as well.
    EXPECT_EQ(info.st_mode & 07777, 0600u) << "umask " << std::oct << umask;
  }
}

// Whatever lies at the path, reading gives a print or nothing, at once:
// nothing throws, a FIFO without a writer does not hold the reader, and
// only something that cannot be read as a file is logged (once).
TEST(VoiceprintFile, ReadsAPrintOrNothingWhateverIsThere) {
  testing::TemporaryFolder folder;
  const Voiceprint print{2, {0.6f, 0.8f}, 2, 0.9f, 0.01f};
  // Each case gets a folder named after it, so nothing planted by one case lies in the way of
  // another.
  const auto at = [&](const char* name) { return folder.path() / name / "voiceprint.json"; };
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> plant;
    std::optional<Voiceprint> read;
    std::size_t warnings;
  } cases[] = {
      {"a print", [&](const auto& path) { ASSERT_TRUE(write_voiceprint(path, print)); }, print, 0},
      {"no file", [](const auto& path) { std::filesystem::create_directories(path.parent_path()); }, std::nullopt, 0},
      {"no folder", [](const auto&) {}, std::nullopt, 0},
      {"not a print", [](const auto& path) {
         std::filesystem::create_directories(path.parent_path());
         // This is valid JSON in a readable file, only without an embedding, so it gives no print
         // and also no warning.
         std::ofstream(path) << "{\"version\":2}";
       }, std::nullopt, 0},
      {"a folder", [](const auto& path) { std::filesystem::create_directories(path); }, std::nullopt, 1},
      {"a FIFO", [](const auto& path) {
         std::filesystem::create_directories(path.parent_path());
         // Opening a FIFO for reading normally waits for a writer. None ever comes here, so a
         // reader that did this would hang the test.
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       }, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = at(c.name);
    c.plant(path);
    // The capture starts after planting, so only what read_voiceprint logs is counted.
    const log::ScopedCapture logs;
    EXPECT_EQ(read_voiceprint(path), c.read);
    const auto entries = logs.sink().entries();
    ASSERT_EQ(entries.size(), c.warnings);
    for (const auto& entry : entries) {
      EXPECT_EQ(entry.level, log::Level::Warn);
      EXPECT_EQ(entry.message, "Voiceprint file unreadable, Voice Lock not enrolled");
      EXPECT_EQ(entry.field("error"), "cannot read " + path.string() + ": not a regular file");
    }
  }
}

}  // namespace
}  // namespace orvena::voicelock
