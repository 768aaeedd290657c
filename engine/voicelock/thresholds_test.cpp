/*
 * Runs tables of named cases through the derivation of the two limits from enrolment statistics,
 * their replacement from the environment, and the decimal reader. Each table row carries its
 * inputs and the expected result, and a failure prints the row's name or text. The environment
 * cases change process-wide variables through a scope guard, which puts the former values back
 * before the next row starts.
 */
#include "engine/voicelock/thresholds.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

namespace orvena::voicelock {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Sets or unsets one environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before setenv runs, because setenv may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv(name)) previous_ = old;
    // A null value means unset, while "" sets an empty variable; the override table tests both.
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  ~ScopedEnv() {
    if (previous_) setenv(name_, previous_->c_str(), 1); else unsetenv(name_);
  }

 private:
  // Held as a bare pointer, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> previous_;
};

TEST(Thresholds, DerivedFromSelfSimilarity) {
  struct Case {
    const char* name;
    std::optional<float> mean, std_dev;
    float accept, reject;
  };
  // Expected reject is 0.1 below accept in each row. At mean 0.8 a spread counted as 0 expects
  // 0.6, and a spread of 0.15 expects 0.5.
  const Case cases[] = {
      {"consistent print is capped at 0.7", 0.92f, 0.03f, 0.7f, 0.6f},
      {"wide spread widens the margin", 0.8f, 0.15f, 0.5f, 0.4f},
      {"low mean is raised to 0.4", 0.5f, 0.05f, 0.4f, 0.3f},
      {"negative spread counts as 0", 0.8f, -0.5f, 0.6f, 0.5f},
      {"not-a-number spread counts as 0", 0.8f, kNaN, 0.6f, 0.5f},
      {"not-a-number mean falls back", kNaN, 0.05f, 0.45f, 0.35f},
      {"infinite mean falls back", std::numeric_limits<float>::infinity(), 0.05f, 0.45f, 0.35f},
      {"one-chunk print has no statistics", std::nullopt, std::nullopt, 0.45f, 0.35f},
      {"half the statistics is none", 0.9f, std::nullopt, 0.45f, 0.35f},
  };
  for (const Case& c : cases) {
    const Thresholds t = Thresholds::from_self_similarity(c.mean, c.std_dev);
    // Derived values go through float arithmetic, hence the tolerance.
    EXPECT_NEAR(t.accept, c.accept, 1e-6f) << c.name;
    EXPECT_NEAR(t.reject, c.reject, 1e-6f) << c.name;
  }
}

TEST(Thresholds, EnvironmentOverrides) {
  struct Case {
    const char* name;
    const char* open;
    const char* close;
    float accept, reject;
  };
  const Case cases[] = {
      {"unset keeps both", nullptr, nullptr, 0.5f, 0.4f},
      {"open replaces accept only", "0.6", nullptr, 0.6f, 0.4f},
      {"close replaces reject only", nullptr, "0.2", 0.5f, 0.2f},
      {"garbage is ignored", "abc", "0.3x", 0.5f, 0.4f},
      {"blanks are not allowed", " 0.6", "0.3 ", 0.5f, 0.4f},
      {"no order check", "0.1", "0.9", 0.1f, 0.9f},
      {"exponent and sign", "+6e-1", "-.5", 0.6f, -0.5f},
      {"empty value is ignored", "", "", 0.5f, 0.4f},
  };
  for (const Case& c : cases) {
    // Both variables are set or unset for every row, so a value from the calling shell cannot leak
    // in.
    ScopedEnv open("ORVENA_VL_OPEN", c.open);
    ScopedEnv close("ORVENA_VL_CLOSE", c.close);
    // 0.5 and 0.4 differ from the defaults 0.45 and 0.35, so falling back to the defaults would
    // show.
    const Thresholds t = Thresholds::with_env_overrides(0.5f, 0.4f);
    EXPECT_EQ(t.accept, c.accept) << c.name;
    EXPECT_EQ(t.reject, c.reject) << c.name;
  }
}

TEST(Thresholds, DecimalGrammar) {
  struct Case {
    const char* text;
    std::optional<float> value;
  };
  // 1e50 is too large for a float yet still a number, so it reads as infinity; "1e" lacks its
  // exponent digits and is refused.
  const Case cases[] = {
      {"0.45", 0.45f}, {"1", 1.0f},       {"1.", 1.0f},         {".5", 0.5f},   {"-2.5E+1", -25.0f},
      {"1e50", std::numeric_limits<float>::infinity()},           {"inf", std::numeric_limits<float>::infinity()},
      {"-Infinity", -std::numeric_limits<float>::infinity()},     {"", std::nullopt},
      {".", std::nullopt}, {"1e", std::nullopt}, {"0x1p3", std::nullopt}, {"1,5", std::nullopt},
      {"+-1", std::nullopt}, {"nan(1)", std::nullopt},            {"0.5\n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_decimal_float(c.text), c.value) << '"' << c.text << '"';
  }
  // NaN is unequal even to itself, so it cannot be a row of the table compared with EXPECT_EQ.
  const auto nan = parse_decimal_float("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
  EXPECT_EQ(parse_decimal_float(nullptr), std::nullopt);
}

}  // namespace
}  // namespace orvena::voicelock
