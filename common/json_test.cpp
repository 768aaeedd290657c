#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace orvena {
namespace {

TEST(Json, WidenedAndShortestFloatForms) {
  Json widened = {{"snr", 0.08f}, {"count", 3}, {"bad", std::nanf("")}};
  EXPECT_EQ(widened.dump(), R"({"bad":null,"count":3,"snr":0.07999999821186066})");
  JsonF32 shortest = {{"snr", 0.08f}, {"gain", 10.0f}};
  EXPECT_EQ(shortest.dump(), R"({"gain":10.0,"snr":0.08})");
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

TEST(Json, AtomicWriteReplacesWholeFile) {
  const auto dir = std::filesystem::temp_directory_path() / "orvena_json_test";
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "calibration.json").string();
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

}  // namespace
}  // namespace orvena
