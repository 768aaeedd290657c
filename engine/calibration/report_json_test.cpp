/*
 * Pins the exact text a calibration report is written as and the rules its reader applies. One
 * filled sample report feeds the tests: the written forms are compared with a literal or with
 * fragments of it, and most inputs for the reader are made by changing one spot in the sample's
 * compact text. Reports that load are then checked by value or by writing them out again, so
 * writer and reader also check each other. A change to the sample therefore has to be carried into
 * the literal, the fragments and the edit patterns.
 */
#include "engine/calibration/report_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace orvena::engine::calibration {
namespace {

// The quotes in the device name and the accented letter exercise string escaping. Values such as
// 0.08f have no exact binary form and show the difference between shortest and widened output,
// while -23.5f and 5.0f are exact. The four scores all differ, so a mix-up between them shows.
CalibrationReport sample_report() {
  CalibrationReport r;
  r.device_name = "Micro \"USB\"";
  r.date = "1765880000";
  r.score = 87;
  r.hardware_score = 90;
  r.environment_score = 80;
  r.speech_score = 91;
  r.recommendations = {"Configuration optimale. Aucun probleme detecte.", "é"};
  // These braces fill members by position. Swapping two float members in the struct would still
  // compile and would put the values under the wrong names, which the comparison with kPretty
  // would show.
  r.pipeline_config = {Strength::Medium, 0.08f, 5.0f, 80.0f, 0.85f};
  r.signal = {-23.5f, -3.25f, -24.191f, -62.0f, 38.5f, 58.75f, 12, 0.0016666667f, 3.25f};
  r.environment = {-55.5f, 40.0f, Distance::Far};
  r.speech = {-21.0f, 4.5f, 61.25f, 0.5f, 0.25f, 0.25f, 137.14285f};
  return r;
}

const char* const kPretty = R"({
  "device_name": "Micro \"USB\"",
  "date": "1765880000",
  "score": 87,
  "hardware_score": 90,
  "environment_score": 80,
  "speech_score": 91,
  "recommendations": [
    "Configuration optimale. Aucun probleme detecte.",
    "é"
  ],
  "pipeline_config": {
    "denoise_strength": "Medium",
    "agc_target_rms": 0.08,
    "agc_max_gain": 5.0,
    "highpass_cutoff": 80.0,
    "limiter_threshold": 0.85
  },
  "signal": {
    "rms_db": -23.5,
    "peak_db": -3.25,
    "lufs_approx": -24.191,
    "noise_floor_db": -62.0,
    "snr_db": 38.5,
    "dynamic_range_db": 58.75,
    "clipping_count": 12,
    "clipping_pct": 0.0016666667,
    "headroom_db": 3.25
  },
  "environment": {
    "background_noise_db": -55.5,
    "reverb_ms": 40.0,
    "distance": "Far"
  },
  "speech": {
    "speaking_level_db": -21.0,
    "speaking_consistency_db": 4.5,
    "voice_energy_db": 61.25,
    "spectrum_low": 0.5,
    "spectrum_mid": 0.25,
    "spectrum_high": 0.25,
    "fundamental_freq_hz": 137.14285
  }
})";

TEST(ReportJson, PrettyFileFormInDeclarationOrderWithShortestFloats) {
  EXPECT_EQ(report_to_pretty_json(sample_report()), kPretty);
  CalibrationReport empty_list = sample_report();
  empty_list.recommendations.clear();
  // An empty list stays on its own line as [] instead of opening an indented block; the comma and
  // line break in the pattern pin that.
  EXPECT_NE(report_to_pretty_json(empty_list).find("\"recommendations\": [],\n"), std::string::npos);
}

TEST(ReportJson, CompactFormHasNoWhitespace) {
  const std::string compact = report_to_compact_json(sample_report());
  EXPECT_TRUE(compact.starts_with(R"({"device_name":"Micro \"USB\"","date":"1765880000","score":87,)"));
  EXPECT_NE(compact.find(R"("pipeline_config":{"denoise_strength":"Medium","agc_target_rms":0.08,)"),
            std::string::npos);
  // The recommendation text contains spaces of its own, so a search for any space would fail. Line
  // breaks can be ruled out for the whole text, and the fragments above show that none follows a
  // colon or comma.
  EXPECT_EQ(compact.find('\n'), std::string::npos);
}

TEST(ReportJson, EventFormIsSortedAndWidened) {
  const Json event = report_to_event_json(sample_report());
  const std::string text = event.dump();
  // "environment" sorts before "environment_score" because it is a prefix of it, and agc_max_gain
  // moves ahead of agc_target_rms, the reverse of the file form.
  EXPECT_TRUE(text.starts_with(R"({"date":"1765880000","device_name":"Micro \"USB\"","environment":{)"
                               R"("background_noise_db":-55.5,"distance":"Far","reverb_ms":40.0},)"
                               R"("environment_score":80,"hardware_score":90,)"
                               R"("pipeline_config":{"agc_max_gain":5.0,"agc_target_rms":0.07999999821186066,)"));
  // Signed and unsigned 87 print alike, so the dumped text cannot show the number type and it is
  // checked on the value itself.
  EXPECT_TRUE(event["score"].is_number_unsigned());
  EXPECT_TRUE(event["signal"]["clipping_count"].is_number_unsigned());
}

TEST(ReportJson, NonFiniteValuesAreWrittenAsNullAndReadBackAsNaN) {
  CalibrationReport report = sample_report();
  report.signal.snr_db = std::numeric_limits<float>::quiet_NaN();
  // Infinity and NaN both become null, so the kind of non-finite value is lost: this infinity
  // comes back as NaN below.
  report.speech.voice_energy_db = std::numeric_limits<float>::infinity();
  const std::string pretty = report_to_pretty_json(report);
  EXPECT_NE(pretty.find("\"snr_db\": null"), std::string::npos);
  EXPECT_NE(pretty.find("\"voice_energy_db\": null"), std::string::npos);
  EXPECT_TRUE(report_to_event_json(report)["signal"]["snr_db"].is_null());

  // Such a file must not cost the user the calibration: null reads as NaN.
  auto read = parse_calibration_report(pretty);
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_TRUE(std::isnan(read->signal.snr_db));
  EXPECT_TRUE(std::isnan(read->speech.voice_energy_db));
  EXPECT_EQ(read->signal.peak_db, -3.25f);
}

TEST(ReportJson, RoundTripsBothWriters) {
  const CalibrationReport report = sample_report();
  for (const std::string& text : {report_to_pretty_json(report), report_to_compact_json(report)}) {
    auto read = parse_calibration_report(text);
    ASSERT_TRUE(read) << read.error().chain();
    // NaN-free sample values make this comparison complete: shortest round-trip digits identify a
    // float, so equal text means that each number came back unchanged, whichever writer produced
    // the input.
    EXPECT_EQ(report_to_pretty_json(*read), kPretty);
  }
}

// Replaces the first occurrence of `from` in the sample's compact text.
std::string edited(std::string_view from, std::string_view to) {
  // With two empty arguments find returns 0 and the replacement changes nothing, which is how the
  // cases below get the plain text. A pattern that is not found is reported with EXPECT, since
  // ASSERT cannot be used in a function that returns a value. The leading quote in a pattern like
  // "score":87 keeps it from matching inside "hardware_score".
  std::string text = report_to_compact_json(sample_report());
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ReportJson, ReaderRules) {
  struct Case {
    const char* name;
    std::string text;
    bool loads;
  };
  // Each entry differs from a loadable report in one respect, so a wrong result points at one
  // rule. 4294967296 is 2^32, one more than 32 unsigned bits hold, and 87.0 is refused although
  // its value is whole. The NUL case passes the length 4 because a plain literal would end at the
  // NUL and add nothing.
  const std::vector<Case> cases = {
      {"surrounding whitespace", " \t\r\n" + edited("", "") + "\n ", true},
      {"extra member from a later version", edited(R"("score":87,)", R"("score":87,"mood":{"a":[1]},)"), true},
      {"members in another order", edited(R"("device_name":"Micro \"USB\"","date":"1765880000",)",
                                          R"("date":"1765880000","device_name":"Micro \"USB\"",)"), true},
      {"integer measurement", edited(R"("rms_db":-23.5)", R"("rms_db":-20)"), true},
      {"empty recommendations", edited(R"(["Configuration optimale. Aucun probleme detecte.","é"])", "[]"), true},
      {"enumeration as an object", edited(R"("distance":"Far")", R"("distance":{"Far":null})"), true},
      {"nested record as an array", edited(R"({"background_noise_db":-55.5,"reverb_ms":40.0,"distance":"Far"})",
                                           R"([-55.5,40.0,"Far"])"), true},
      {"missing member", edited(R"("speech_score":91,)", ""), false},
      {"missing nested member", edited(R"("reverb_ms":40.0,)", ""), false},
      {"member given twice", edited(R"("score":87,)", R"("score":87,"score":88,)"), false},
      {"lower-case distance", edited(R"("distance":"Far")", R"("distance":"far")"), false},
      {"unknown strength", edited(R"("denoise_strength":"Medium")", R"("denoise_strength":"Max")"), false},
      {"score with a fraction", edited(R"("score":87,)", R"("score":87.0,)"), false},
      {"negative score", edited(R"("score":87,)", R"("score":-1,)"), false},
      {"score beyond 32 bits", edited(R"("score":87,)", R"("score":4294967296,)"), false},
      {"clipping count as text", edited(R"("clipping_count":12)", R"("clipping_count":"12")"), false},
      {"null score", edited(R"("score":87,)", R"("score":null,)"), false},
      {"measurement as text", edited(R"("rms_db":-23.5)", R"("rms_db":"-23.5")"), false},
      {"date as number", edited(R"("date":"1765880000")", R"("date":1765880000)"), false},
      {"recommendation not text", edited(R"("é"])", R"(3])"), false},
      {"second JSON value after the report", edited("", "") + " {}", false},
      {"NUL then anything", edited("", "") + std::string("\0 {}", 4), false},
      {"byte-order mark", "\xEF\xBB\xBF" + edited("", ""), false},
      {"not an object", "[1,2,3]", false},
      {"empty text", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_calibration_report(c.text).has_value(), c.loads) << c.name;
  }
  // The table tells whether a text loads, not what was read, so the value of the integer
  // measurement is checked separately.
  auto integer = parse_calibration_report(edited(R"("rms_db":-23.5)", R"("rms_db":-20)"));
  ASSERT_TRUE(integer);
  EXPECT_EQ(integer->signal.rms_db, -20.0f);
}

// A measurement has to fit single precision to be read: what lies beyond
// could only come back as null. The largest float, in any spelling that
// rounds to it, reads and writes back as itself.
TEST(ReportJson, MeasurementsBeyondSinglePrecisionAreRefused) {
  const float largest = std::numeric_limits<float>::max();
  struct Case {
    const char* text;
    std::optional<float> value;  // nullopt: the file does not load
  };
  // The largest float is 2^128 - 2^104, so the halfway point to 2^128 is 2^128 - 2^103, about
  // 3.40282356779733662e38. The 39-digit entry is the largest float written out in full, an
  // integer far too long for 64 bits. At the small end nothing is refused: 1e-50 lies below the
  // smallest subnormal float and reads as zero.
  const Case cases[] = {
      {"3.4028235e38", largest},
      {"-3.4028235e38", -largest},
      {"3.4028235677973362e38", largest},  // just below halfway to 2^128
      {"340282346638528859811704183484516925440", largest},
      {"3.4028235677973366e38", std::nullopt},  // halfway: rounds to infinity
      {"3.402823669209385e38", std::nullopt},   // 2^128
      {"1e39", std::nullopt},
      {"-1e39", std::nullopt},
      {"1e300", std::nullopt},
      {"1e-50", 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = parse_calibration_report(edited(R"("rms_db":-23.5)", std::string(R"("rms_db":)") + c.text));
    // Once this holds, a successful read implies an expected value, so *c.value below is not taken
    // from an empty optional.
    ASSERT_EQ(read.has_value(), c.value.has_value());
    if (!read) {
      EXPECT_EQ(read.error().chain(), "invalid calibration report: number beyond single precision");
      continue;
    }
    EXPECT_EQ(read->signal.rms_db, *c.value);
    // The second pass shows that the text written for the largest float does not itself land
    // beyond the limit when read.
    auto again = parse_calibration_report(report_to_pretty_json(*read));
    ASSERT_TRUE(again) << again.error().chain();
    EXPECT_EQ(again->signal.rms_db, *c.value);
  }
}

TEST(ReportJson, WholeReportAsAnArray) {
  const Json object = Json::parse(report_to_compact_json(sample_report()));
  Json array = Json::array();
  // An array carries no names, so position decides which member a value belongs to. The names are
  // spelled out in declaration order because walking the generic object would give alphabetical
  // order.
  for (const char* name : {"device_name", "date", "score", "hardware_score", "environment_score", "speech_score",
                           "recommendations", "pipeline_config", "signal", "environment", "speech"}) {
    array.push_back(object[name]);
  }
  auto read = parse_calibration_report(array.dump());
  ASSERT_TRUE(read) << read.error().chain();
  // speech_score is the sixth element; 91 occurs in no other score, so a shift by one place would
  // be noticed.
  EXPECT_EQ(read->speech_score, 91u);
  // Dropping the last element removes "speech", and a short array is refused just like an object
  // with a missing member.
  array.erase(array.size() - 1);
  EXPECT_FALSE(parse_calibration_report(array.dump()));
}

}  // namespace
}  // namespace orvena::engine::calibration
