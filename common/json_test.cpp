/*
 * Checks the JSON helpers at their edges: how each number form writes floats, which texts the two
 * readers refuse, and what an atomic write leaves on disk. The refusal tests feed the same text to
 * parse_json and parse_json_value, so the reader that names an error and the one that returns a
 * discarded value must agree. The write tests use real files in temporary folders, and the mode
 * test changes the process's umask around each write.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

#include <sys/stat.h>

#include "common/testing/files.h"

namespace orvena {
namespace {

TEST(Json, WidenedAndShortestFloatForms) {
  Json widened = {{"snr", 0.08f}, {"count", 3}, {"bad", std::nanf("")}};
  EXPECT_EQ(widened.dump(), R"({"bad":null,"count":3,"snr":0.07999999821186066})");
  JsonF32 shortest = {{"snr", 0.08f}, {"gain", 10.0f}};
  EXPECT_EQ(shortest.dump(), R"({"gain":10.0,"snr":0.08})");
  // Sorted members would come out as bad, gain, snr; here bad stays in the middle because the
  // order of these assignments is kept.
  RecordJson record;
  record["snr"] = 0.1f;
  record["bad"] = std::numeric_limits<float>::infinity();
  record["gain"] = -52.0f;
  EXPECT_EQ(record.dump(), R"({"snr":0.1,"bad":null,"gain":-52.0})");
}

TEST(Json, ParseErrorIsAValue) {
  auto bad = parse_json("{\"a\":", "voiceprint.json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid JSON in voiceprint.json");
  auto good = parse_json("{\"a\":1}", "x");
  ASSERT_TRUE(good);
  EXPECT_EQ((*good)["a"], 1);
}

// Nesting is bounded when reading, so that copying, comparing or writing a
// value read from outside never recurses deep enough to overflow a stack.
TEST(Json, ReadingRefusesNestingPastTheLimit) {
  // nested(2) is "[[]]", so depth equals the number of opening brackets: 128 of them still read,
  // 129 do not.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const struct {
    const char* name;
    std::string text;
    bool reads;
  } cases[] = {
      {"at the limit", nested(kMaxJsonDepth), true},
      {"objects at the limit", std::string(kMaxJsonDepth - 1, '[') + "{}" + std::string(kMaxJsonDepth - 1, ']'), true},
      {"one past", nested(kMaxJsonDepth + 1), false},
      {"object one past", "{\"a\":" + nested(kMaxJsonDepth) + "}", false},
      {"past inside a later member", "[1," + nested(kMaxJsonDepth) + "]", false},
      {"100 000 deep", nested(100'000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_json(c.text, "reply");
    EXPECT_EQ(parsed.has_value(), c.reads);
    if (!parsed) {
      EXPECT_EQ(parsed.error().chain(), "invalid JSON in reply: nested deeper than 128 levels");
    }
    const Json value = parse_json_value(c.text);
    EXPECT_EQ(!value.is_discarded(), c.reads);
    EXPECT_EQ(parse_json_value<nlohmann::ordered_json>(c.text).is_discarded(), !c.reads);
    if (c.reads) {
      EXPECT_EQ(Json(value), *parsed);
    }
  }
  EXPECT_TRUE(parse_json_value("{\"a\":1} x").is_discarded());
  EXPECT_EQ(parse_json_value(" {\"a\":[1]}\n"), Json({{"a", {1}}}));
}

// The JSON reader stops at a NUL byte as at the end of the text; JSON text
// never holds one, so any NUL refuses the whole text.
TEST(Json, ReadingRefusesNulBytes) {
  using namespace std::string_literals;
  // The s suffix keeps the literal's full length, so bytes after an embedded NUL stay in the
  // string; a plain literal would be cut there and the first case would read as good JSON.
  for (const std::string& text : {"{\"a\":1}\0"s, "{\"a\":1}\0{\"b\":2}"s, "[1]\0 garbage"s, "\0"s, "\"a\0\""s}) {
    SCOPED_TRACE(::testing::PrintToString(text));
    const auto parsed = parse_json(text, "reply");
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().chain().rfind("invalid JSON in reply: ", 0), 0u);
    EXPECT_TRUE(parse_json_value(text).is_discarded());
  }
  // The object fills offsets 0 to 6, so the NUL sits at 7.
  EXPECT_EQ(parse_json("{\"a\":1}\0x"s, "reply").error().chain(), "invalid JSON in reply: NUL byte at offset 7");
  EXPECT_EQ(parse_json_value("\"a\\u0000\"").get<std::string>(), "a\0"s);
}

TEST(Json, AtomicWriteReplacesWholeFile) {
  const auto dir = std::filesystem::temp_directory_path() / "orvena_json_test";
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "calibration.json").string();
  // The longer text goes first, so a write that reused the file without cutting it would leave an
  // old tail after "new".
  ASSERT_TRUE(write_file_atomically(path, "old contents that are longer"));
  ASSERT_TRUE(write_file_atomically(path, "new"));
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "new");
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1u);  // no temporary left behind
  EXPECT_FALSE(write_file_atomically((dir / "missing" / "x.json").string(), "x"));
  std::filesystem::remove_all(dir);
}

// A file gets the mode asked for less the umask, as any new file does: the
// default follows the user's umask, 0600 keeps the file to its owner
// whatever the umask.
TEST(Json, AtomicWriteGivesTheModeLessTheUmask) {
  testing::TemporaryFolder folder;
  const std::string path = (folder.path() / "file.json").string();
  const struct {
    mode_t umask;
    std::optional<unsigned> mode;  // none: the default
    // The asked mode with the umask's bits cleared: 0666 under 022 gives 0644, and 0640 under 077
    // gives 0600.
    unsigned expected;
  } cases[] = {
      {022, std::nullopt, 0644}, {077, std::nullopt, 0600}, {002, std::nullopt, 0664},
      {022, 0600, 0600},         {0, 0600, 0600},           {077, 0640, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << c.umask << " mode " << c.mode.value_or(0));
    // The umask belongs to the whole process, so it is put back right after the write, before an
    // ASSERT can leave the test.
    const mode_t saved = ::umask(c.umask);
    const Status written = c.mode ? write_file_atomically(path, "{}", *c.mode) : write_file_atomically(path, "{}");
    ::umask(saved);
    ASSERT_TRUE(written) << written.error().chain();
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(info.st_mode & 07777, c.expected);
  }
}

}  // namespace
}  // namespace orvena
