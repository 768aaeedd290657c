/*
 * Checks order, returned counts and silence with runs of consecutive numbers, so that a lost,
 * repeated or swapped sample shows up as a mismatch.
 */
#include "platform/coreaudio/pulse/frame_fifo.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace orvena::coreaudio::pulse {
namespace {

std::vector<float> counting(std::size_t samples, float first) {
  std::vector<float> values(samples);
  std::iota(values.begin(), values.end(), first);
  return values;
}

// Frames come out in the order they went in, across the end of the storage,
// whatever the sizes of the pushes and pops.
TEST(FrameFifo, KeepsOrderAcrossTheWrap) {
  FrameFifo fifo(2, 7);
  float next_in = 0.0F;
  float next_out = 0.0F;
  // Each round empties the queue but leaves the head further on. The 5 starts at frame 3 of 7 and
  // splits into 4 and 1, the 6 splits into 4 and 2, and the 7 fills the whole storage.
  for (const std::size_t frames : {3U, 5U, 2U, 6U, 1U, 4U, 7U}) {
    const auto in = counting(frames * 2, next_in);
    ASSERT_EQ(fifo.push(in), frames);
    next_in += static_cast<float>(frames * 2);
    std::vector<float> out(frames * 2);
    ASSERT_EQ(fifo.pop(out), frames);
    EXPECT_EQ(out, counting(frames * 2, next_out));
    next_out += static_cast<float>(frames * 2);
  }
  EXPECT_EQ(fifo.available(), 0U);
}

TEST(FrameFifo, FullAndShortEndsAreReported) {
  struct Case {
    const char* name;
    std::size_t queued;
    std::size_t pushed;
    std::size_t stored;
  };
  for (const Case& c : {Case{"room for all", 0, 4, 4}, Case{"only what fits", 3, 4, 2}, Case{"full", 5, 1, 0}}) {
    FrameFifo fifo(1, 5);
    fifo.push_silence(c.queued);
    EXPECT_EQ(fifo.push(counting(c.pushed, 1.0F)), c.stored) << c.name;
    // Only the first case has room left, with 4 of 5 frames queued; the other two are full and
    // take no silence.
    EXPECT_EQ(fifo.push_silence(1), fifo.available() <= 5 && c.queued + c.stored < 5 ? 1U : 0U) << c.name;
  }
  FrameFifo fifo(2, 4);
  fifo.push(counting(4, 1.0F));
  std::vector<float> out(6, -1.0F);
  EXPECT_EQ(fifo.pop(out), 2U);  // a pop takes what there is and says how much
  // Two stereo frames overwrite four samples, and the remaining -1 values show that the rest was
  // not touched.
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4, -1, -1}));
  EXPECT_EQ(fifo.drop(3), 0U);
}

TEST(FrameFifo, SilenceAndDropsKeepTheRestInPlace) {
  FrameFifo fifo(1, 6);
  fifo.push(counting(3, 1.0F));
  fifo.push_silence(2);
  // This removes 1 and 2, so the 3 comes out ahead of the two silent frames.
  EXPECT_EQ(fifo.drop(2), 2U);
  std::vector<float> out(3);
  ASSERT_EQ(fifo.pop(out), 3U);
  EXPECT_EQ(out, (std::vector<float>{3, 0, 0}));
}

}  // namespace
}  // namespace orvena::coreaudio::pulse
