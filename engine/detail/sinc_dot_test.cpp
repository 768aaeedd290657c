#include "engine/detail/sinc_dot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <vector>

namespace orvena::engine::detail {
namespace {

// A table of 20 sub-filters on a 64-byte boundary, windows one float past
// one (as the converter's usually are), and taps whose rows sit 0 to 6 apart
// in sorted order, so every way of pairing neighbours is taken, plus an odd
// one out.
struct Batch {
  std::vector<float> table_storage, input;
  const float* table = nullptr;
  std::vector<SincTap> taps;
  std::vector<std::uint32_t> order;

  explicit Batch(unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    table_storage.resize(20 * kSincTaps + 16);
    for (float& v : table_storage) v = uniform(random);
    table = table_storage.data() + (64 - reinterpret_cast<std::uintptr_t>(table_storage.data()) % 64) % 64 / 4;
    input.resize(kSincTaps + 40);
    for (float& v : input) v = uniform(random);
    const std::uint32_t rows[] = {0, 0, 1, 2, 2, 5, 6, 6, 9, 15, 15, 16, 16};
    for (std::size_t i = 0; i < std::size(rows); ++i) {
      taps.push_back({input.data() + 1 + 3 * i, rows[i], uniform(random) * 0.5f + 0.5f});
    }
    order.resize(taps.size());
    std::iota(order.begin(), order.end(), 0u);
  }
};

TEST(SincDotBatch, WideVersionsMatchTheReference) {
  const Batch b(3);
  std::vector<float> expected(b.taps.size());
  sinc_dot_batch_reference(b.taps.data(), b.order.data(), b.taps.size(), b.table, expected.data());
  for (const auto& [name, version] : {std::pair{"avx2", sinc_dot_batch_avx2()},
                                      std::pair{"avx512", sinc_dot_batch_avx512()},
                                      std::pair{"best", best_sinc_dot_batch()}}) {
    if (version == nullptr) continue;
    std::vector<float> got(b.taps.size());
    version(b.taps.data(), b.order.data(), b.taps.size(), b.table, got.data());
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], expected[k], 1e-4f) << name << " tap " << k;
  }
}

TEST(SincDotBatch, AnOutputDoesNotDependOnTheNeighbourItIsPairedWith) {
  const Batch b(4);
  const SincDotBatch best = best_sinc_dot_batch();
  std::vector<float> together(b.taps.size());
  best(b.taps.data(), b.order.data(), b.taps.size(), b.table, together.data());
  for (std::uint32_t k = 0; k < b.taps.size(); ++k) {
    float alone = 0.0f;
    best(b.taps.data(), &k, 1, b.table, &alone - k);  // out[order[0]] is `alone`
    EXPECT_EQ(alone, together[k]) << "tap " << k;
  }
}

}  // namespace
}  // namespace orvena::engine::detail
