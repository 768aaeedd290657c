#include "engine/processing/adaptive.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orvena::engine {
namespace {

TEST(AdaptiveStrength, FirstUpdateMovesFromTwelveDbTowardTheGoal) {
  AdaptiveStrength adaptive;
  const auto limit = adaptive.update(0.0f);  // floor 1e-14: goal 6 dB
  EXPECT_TRUE(limit.limited);
  EXPECT_FLOAT_EQ(limit.limit_db, 12.0f + 0.02f * (6.0f - 12.0f));
}

TEST(AdaptiveStrength, SilenceTendsToMildSuppression) {
  AdaptiveStrength adaptive;
  AttenuationLimit limit;
  for (int i = 0; i < 1000; ++i) limit = adaptive.update(0.0f);
  EXPECT_EQ(adaptive.floor_power(), 1e-14f);
  EXPECT_TRUE(limit.limited);
  EXPECT_NEAR(limit.limit_db, 6.0f, 1e-3f);
}

// A loud floor drives the limit toward 40 dB; from 39.5 dB up it is lifted.
TEST(AdaptiveStrength, LoudFloorLiftsTheLimitAt39Point5Db) {
  AdaptiveStrength adaptive;
  bool lifted = false;
  for (int i = 0; i < 1000; ++i) {
    const auto limit = adaptive.update(0.05f);
    EXPECT_EQ(limit.limited, limit.limit_db < 39.5f);
    lifted = lifted || !limit.limited;
  }
  EXPECT_TRUE(lifted);
  EXPECT_NEAR(adaptive.limit_db(), 40.0f, 1e-3f);
}

// The floor is the minimum over the current block and the 8 stored blocks of
// 25 frames: a quiet past holds it down for 200 frames after the room got loud.
TEST(AdaptiveStrength, FloorRemembersTheQuietestOfTheLastEightBlocks) {
  AdaptiveStrength adaptive;
  for (int i = 0; i < 300; ++i) adaptive.update(1e-4f);
  const float quiet = adaptive.floor_power();
  EXPECT_NEAR(quiet, 1e-8f, 1e-12f);
  for (int i = 0; i < 199; ++i) adaptive.update(1e-2f);
  EXPECT_EQ(adaptive.floor_power(), quiet);
  adaptive.update(1e-2f);
  EXPECT_GT(adaptive.floor_power(), 1e-5f);
}

TEST(AdaptiveStrength, NotANumberLevelCountsAsSilence) {
  AdaptiveStrength adaptive;
  const auto limit = adaptive.update(NAN);
  EXPECT_FALSE(std::isnan(limit.limit_db));
  EXPECT_EQ(adaptive.floor_power(), 1e-14f);
}

}  // namespace
}  // namespace orvena::engine
