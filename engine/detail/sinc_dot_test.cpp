#include "engine/detail/sinc_dot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <vector>

namespace orvena::engine::detail {
namespace {

// A table of 20 sub-filters on a 64-byte boundary, windows one float past
// one (as the converter's usually are), and outputs whose rows sit 0 to 6
// apart in sorted order, so that groups of four with every spread up to
// three rows, pairs, and odd ones out are all taken; written in reverse.
struct Batch {
  std::vector<float> table_storage, window;
  const float* table = nullptr;
  std::vector<std::int64_t> positions;
  std::vector<std::uint32_t> targets;

  explicit Batch(unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::uniform_int_distribution<std::int64_t> place(0, 0xFFFFFF);
    table_storage.resize(24 * kSincTaps + 16);
    for (float& v : table_storage) v = uniform(random);
    table = table_storage.data() + (64 - reinterpret_cast<std::uintptr_t>(table_storage.data()) % 64) % 64 / 4;
    const std::int64_t rows[] = {0, 0, 1, 2, 2, 5, 6, 6, 9, 15, 15, 16, 16, 17, 17, 17, 17, 18, 19, 20, 20};
    const std::size_t count = std::size(rows);
    window.resize(kSincTaps + 3 * count + 1);
    for (float& v : window) v = uniform(random);
    for (std::size_t i = 0; i < count; ++i) {
      // Taps from window[1 + 3i] on: the floor of the position is 63 later.
      const auto floor = static_cast<std::int64_t>(1 + 3 * i + kSincTaps / 2 - 1);
      positions.push_back(floor << 32 | rows[i] << 24 | place(random));
      targets.push_back(static_cast<std::uint32_t>(count - 1 - i));
    }
  }
  SincOutputs outputs() const { return {window.data(), positions.data(), targets.data(), positions.size()}; }
  // Output i alone.
  SincOutputs output(std::size_t i) const { return {window.data(), &positions[i], &targets[i], 1}; }
};

TEST(SincDotBatch, WideVersionsMatchTheReference) {
  const Batch b(3);
  std::vector<float> expected(b.positions.size());
  sinc_dot_batch_reference(b.outputs(), b.table, expected.data());
  for (const auto& [name, version] : {std::pair{"avx2", sinc_dot_batch_avx2()},
                                      std::pair{"avx512", sinc_dot_batch_avx512()},
                                      std::pair{"best", best_sinc_dot_batch()}}) {
    if (version == nullptr) continue;
    std::vector<float> got(b.positions.size());
    version(b.outputs(), b.table, got.data());
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], expected[k], 1e-4f) << name << " output " << k;
  }
}

TEST(SincDotBatch, AnOutputDoesNotDependOnTheNeighboursItIsGroupedWith) {
  const Batch b(4);
  const SincDotBatch best = best_sinc_dot_batch();
  std::vector<float> together(b.positions.size()), alone(b.positions.size());
  best(b.outputs(), b.table, together.data());
  for (std::size_t i = 0; i < b.positions.size(); ++i) best(b.output(i), b.table, alone.data());
  for (std::size_t k = 0; k < together.size(); ++k) EXPECT_EQ(alone[k], together[k]) << "output " << k;
}

}  // namespace
}  // namespace orvena::engine::detail
