/*
 * Pins down the number parsing, the two derived factors and the section fallback, mostly through
 * tables of inputs with expected results. In these tables an empty optional stands for a refusal
 * or, for the attenuation factor, for no limit. SCOPED_TRACE names the failing row.
 */
#include "deepfilter/df_config.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace orvena::deepfilter {
namespace {

TEST(ParseUnsigned, AcceptsDigitsWithAnOptionalPlus) {
  struct Case {
    const char* text;
    std::optional<std::size_t> value;
  };
  // The two longest numbers are 2^64 - 1 and 2^64, the last value that fits a 64-bit size_t and
  // the first that does not.
  const Case cases[] = {
      {"5", 5}, {"+5", 5}, {"0", 0}, {"007", 7}, {"18446744073709551615", 18446744073709551615u},
      {"-5", std::nullopt}, {"5.0", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {" 5", std::nullopt}, {"5 ", std::nullopt}, {"0x10", std::nullopt}, {"++5", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_unsigned(c.text, "df_order");
    // An assertion rather than an expectation, because the lines below read the value or the error
    // according to this result.
    ASSERT_EQ(parsed.has_value(), c.value.has_value());
    if (c.value) {
      EXPECT_EQ(*parsed, *c.value);
    } else {
      EXPECT_NE(parsed.error().message().find("df_order"), std::string::npos);
    }
  }
}

TEST(ParseF32, AcceptsDecimalNumbers) {
  EXPECT_EQ(*parse_f32("0.95", "k"), 0.95f);
  EXPECT_EQ(*parse_f32("1", "k"), 1.0f);
  EXPECT_EQ(*parse_f32("+2.5", "k"), 2.5f);
  EXPECT_EQ(*parse_f32("-1e-3", "k"), -1e-3f);
  EXPECT_TRUE(std::isinf(*parse_f32("inf", "k")));
  EXPECT_TRUE(std::isnan(*parse_f32("NaN", "k")));
  // "+-1" guards the rule that a plus is not removed before a minus, and "1e99" is well formed but
  // beyond the f32 range.
  for (const char* bad : {"", "abc", "1.0x", " 1", "+-1", "1e99"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_f32(bad, "k"));
  }
}

TEST(AlphaFromNormTau, RoundsToTheFewestDecimalsBelowOne) {
  struct Case {
    float tau;
    float alpha;
  };
  // A hop of 480 at 48000 lasts 0.01 s, so tau 0.5 gives exp(-0.02), about 0.9802, and three
  // decimals make it 0.98. Exact comparison works because 980 / 1000 in f32 rounds to the same
  // value as the literal.
  const Case cases[] = {{1.0f, 0.99f}, {0.5f, 0.98f}, {2.0f, 0.995f}, {10.0f, 0.999f}, {20.0f, 0.9995f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tau);
    auto alpha = alpha_from_norm_tau(48000, 480, c.tau);
    ASSERT_TRUE(alpha) << alpha.error().message();
    EXPECT_EQ(*alpha, c.alpha);
  }
}

// exp(−hop/sr/tau) never rounds below 1 for these: the search must end with an error.
TEST(AlphaFromNormTau, RefusesTausWithNoFactorBelowOne) {
  // Zeros, negatives and NaN fail the test for a positive tau, and infinity the test for a finite
  // one. 1e9 passes both, but its factor is already 1 in f32.
  const float cases[] = {0.0f, -0.0f, -1.0f, std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(), 1e9f};
  for (float tau : cases) {
    SCOPED_TRACE(tau);
    auto alpha = alpha_from_norm_tau(48000, 480, tau);
    ASSERT_FALSE(alpha);
    EXPECT_NE(alpha.error().message().find("norm_tau"), std::string::npos);
  }
}

TEST(AttenuationFactor, FollowsTheLimitsMagnitude) {
  struct Case {
    float limit_db;
    std::optional<float> factor;
  };
  // The rows sit on both sides of the two thresholds: 0.005 and 0.01, then 99.99 and 100.
  const Case cases[] = {
      {6.0f, 0.5011872f}, {12.0f, 0.25118864f}, {-12.0f, 0.25118864f}, {40.0f, 0.01f}, {0.01f, 0.99884936f},
      {0.005f, 1.0f},     {0.0f, 1.0f},         {-0.0f, 1.0f},         {99.99f, 1.0011523e-5f},
      {100.0f, std::nullopt}, {150.0f, std::nullopt}, {-100.0f, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit_db);
    const auto factor = attenuation_factor(c.limit_db);
    ASSERT_EQ(factor.has_value(), c.factor.has_value());
    if (c.factor) {
      // The tolerance is relative because the factors run from 1 down to about 1e-5, where a fixed
      // one would be too loose or too tight.
      EXPECT_NEAR(*factor, *c.factor, *c.factor * 1e-6f);
    }
  }
}

TEST(ReadWithFallback, UsesTheFallbackOnlyForAnAbsentKey) {
  // [df] lacks the key altogether, while [bad] has it with a malformed value; the two must be
  // treated differently.
  auto doc = IniDocument::parse("[df]\n[deepfilternet]\ndf_order = 5\n[bad]\ndf_order = 5x\n");
  ASSERT_TRUE(doc);
  const IniSection& df = *doc->section("df");
  const IniSection& dfn = *doc->section("deepfilternet");
  const IniSection& bad = *doc->section("bad");
  EXPECT_EQ(*read_unsigned_with_fallback(df, "df", dfn, "deepfilternet", "df_order"), 5u);
  EXPECT_FALSE(read_unsigned_with_fallback(bad, "bad", dfn, "deepfilternet", "df_order"));
  // The same section serves as primary and fallback, so the lookup fails in both places and the
  // message names [df].
  auto missing = read_unsigned_with_fallback(df, "df", df, "df", "df_lookahead");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Missing key df_lookahead in section [df] of model config");
}

}  // namespace
}  // namespace orvena::deepfilter
