/*
 * Drives the ring through both of its ends, first on one thread and then with a separate writer.
 * Most values are consecutive numbers, so a lost, repeated or reordered one shows up as a
 * mismatch. The single-threaded tests fix exact counts for wrapping, full and empty rings; the
 * last one checks publication between threads.
 */
#include "common/spsc_ring.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <thread>
#include <vector>

namespace orvena {
namespace {

TEST(SpscRing, PushPopWrapsAndReportsRoom) {
  // The second push starts at slot 5 of 7, so its five values split into two at the end and three
  // at the front.
  auto [producer, consumer] = make_spsc_ring<float>(7);  // odd size to wrap mid-slice
  std::vector<float> out(7);
  float next = 0;
  float expected = 0;
  for (int round = 0; round < 20; ++round) {
    std::vector<float> in(5);
    for (float& v : in) v = next++;
    ASSERT_EQ(producer.push(in), 5u);
    EXPECT_EQ(producer.free_slots(), 2u);
    EXPECT_EQ(producer.queued(), 5u);
    EXPECT_EQ(consumer.available(), 5u);
    ASSERT_EQ(consumer.pop(std::span<float>(out.data(), 5)), 5u);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(out[i], expected++);
    // Totals count on across the wrap, the same from both ends.
    EXPECT_EQ(producer.written_total(), 5u * (round + 1));
    EXPECT_EQ(producer.read_total(), 5u * (round + 1));
    EXPECT_EQ(consumer.read_total(), 5u * (round + 1));
  }
}

TEST(SpscRing, FullRingTakesWhatFitsAndEmptyRingGivesNothing) {
  auto [producer, consumer] = make_spsc_ring<int>(4);
  const std::array<int, 6> in{1, 2, 3, 4, 5, 6};
  EXPECT_EQ(producer.push(in), 4u);
  // The ring is full, so the push finds no free slot, returns false and overwrites nothing.
  EXPECT_FALSE(producer.push(7));
  std::array<int, 6> out{};
  EXPECT_EQ(consumer.pop(out), 4u);
  EXPECT_EQ(out[3], 4);
  EXPECT_EQ(consumer.pop(out), 0u);
  int single = 0;
  EXPECT_FALSE(consumer.pop(single));
}

TEST(SpscRing, ChunksExposeTwoPartsAcrossTheSeam) {
  auto [producer, consumer] = make_spsc_ring<int>(5);
  const std::array<int, 3> first{0, 1, 2};
  producer.push(first);
  std::array<int, 3> sink{};
  consumer.pop(sink);
  // Position 3 of 5 leaves slots 3 and 4 for the first part and 0 and 1 for the second. The
  // producer's cached read position is still 0 and shows only two free slots, so write_chunk must
  // reload it to grant four.
  auto chunk = producer.write_chunk(4);
  EXPECT_EQ(chunk.first.size(), 2u);
  EXPECT_EQ(chunk.second.size(), 2u);
  int v = 10;
  for (int& x : chunk.first) x = v++;
  for (int& x : chunk.second) x = v++;
  producer.commit(chunk.size());
  auto read = consumer.read_chunk(10);
  ASSERT_EQ(read.size(), 4u);
  EXPECT_EQ(read.first[0], 10);
  EXPECT_EQ(read.second[1], 13);
  consumer.commit(read.size());
  EXPECT_EQ(consumer.available(), 0u);
}

// Spans many machine words, so a record read before it was fully published could show a new
// sequence with an old payload.
struct Record {
  std::uint64_t sequence;
  std::array<float, 31> payload;
};

TEST(SpscRing, TwoThreadsSeeEveryValueInOrder) {
  // Run under ThreadSanitizer too: the acquire/release pairs are what it checks.
  auto ring = make_spsc_ring<Record>(13);
  constexpr std::uint64_t kCount = 200'000;
  // The closure owns the producer, so the end of the thread drops it and marks the ring abandoned,
  // which is checked after the join.
  std::thread writer([producer = std::move(ring.producer)]() mutable {
    for (std::uint64_t i = 0; i < kCount;) {
      Record r{i, {}};
      r.payload.fill(static_cast<float>(i));
      // A full ring refuses the record, and the same one is tried again.
      if (producer.push(r)) ++i;
    }
  });
  std::uint64_t expected = 0;
  Record r{};
  while (expected < kCount) {
    if (!ring.consumer.pop(r)) continue;
    ASSERT_EQ(r.sequence, expected);
    // The last float is compared because it lies farthest from the sequence; counts below 2^24 are
    // exact in a float.
    ASSERT_EQ(r.payload[30], static_cast<float>(expected));
    ++expected;
  }
  writer.join();
  EXPECT_TRUE(ring.consumer.is_abandoned());
}

}  // namespace
}  // namespace orvena
