#include "engine/detail/sinc_dot.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace orvena::engine::detail {
namespace {

TEST(SincDot4, WideVersionsMatchTheReference) {
  std::mt19937 random(3);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  // One float past a 64-byte boundary, as the converter's windows usually are.
  std::vector<float> input(kSincTaps + 1), filters(4 * kSincTaps + 1);
  for (float& x : input) x = uniform(random);
  for (float& x : filters) x = uniform(random);
  float expected[4];
  sinc_dot4_reference(input.data() + 1, filters.data() + 1, expected);
  for (const auto& [name, version] : {std::pair{"avx2", sinc_dot4_avx2()}, std::pair{"avx512", sinc_dot4_avx512()},
                                      std::pair{"best", best_sinc_dot4()}}) {
    if (version == nullptr) continue;
    float got[4];
    version(input.data() + 1, filters.data() + 1, got);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(got[k], expected[k], 1e-4f) << name << " filter " << k;
  }
}

}  // namespace
}  // namespace orvena::engine::detail
