/*
 * Checks feed_resume against a table of situations: from the audio at hand, the cushion and
 * whether a gap lies behind, it must say whether the feed waits and how many frames it drops.
 */
#include "platform/audioserver/detail/feed_resume.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace orvena::audioserver::detail {
namespace {

// At 48 kHz: the engine keeps 40 ms (1920 frames), the driver cycles 5 ms.
constexpr std::uint64_t kPrime = 1920;
constexpr std::uint64_t kCycle = 240;

struct Case {
  const char* name;
  std::uint64_t have;
  std::uint64_t prime;
  // Alone decides the 1440-frame rows: true waits for all 1920 frames, false goes at once, since
  // one cycle of 240 is enough.
  bool gap_behind;
  bool wait;
  // Zero while waiting, otherwise what exceeds the cushion: 2500 - 1920 = 580.
  std::uint64_t drop;
};

TEST(FeedResume, WaitsOnlyForACushionAfterAGapOrForAnEngineThatRanOutAndDropsWhatIsBeyondIt) {
  const Case cases[] = {
      {"the client has not said what it keeps", 5000, 0, true, true, 0},
      {"first audio short of the cushion", 1680, kPrime, true, true, 0},
      {"first audio with the cushion", 1920, kPrime, true, false, 0},
      {"first audio after a burst: what is beyond the cushion goes", 2500, kPrime, true, false, 580},
      {"the server emptied while the engine held 30 ms: it goes at once", 1440, kPrime, false, false, 0},
      {"the engine ran out as well: wait for the cushion", 200, kPrime, false, true, 0},
      {"one cycle ready after a close call goes at once", kCycle, kPrime, false, false, 0},
      {"30 ms ready after silence was filled in: wait for the cushion", 1440, kPrime, true, true, 0},
      {"a late stretch of 181 ms after a stall of the server: back to the cushion", 1920 + 8688, kPrime, false,
       false, 8688},
  };
  for (const Case& c : cases) {
    const FeedResume resume = feed_resume(c.have, c.prime, kCycle, c.gap_behind);
    // EXPECT lets the remaining rows run after a mismatch; the name tells which row failed.
    EXPECT_EQ(resume.wait, c.wait) << c.name;
    EXPECT_EQ(resume.drop, c.drop) << c.name;
  }
}

}  // namespace
}  // namespace orvena::audioserver::detail
