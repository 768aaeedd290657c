#include "engine/detail/sinc_dot.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace orvena::engine::detail {
namespace {

TEST(SincDotCubic, WideVersionsMatchTheReference) {
  std::mt19937 random(3);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  // One float past a 64-byte boundary, as the converter's windows usually are.
  std::vector<float> input(kSincTaps + 1), filters(4 * kSincTaps + 1);
  for (float& x : input) x = uniform(random);
  for (float& x : filters) x = uniform(random);
  const float weights[4] = {-0.0625f, 0.5625f, 0.5625f, -0.0625f};
  const float expected = sinc_dot_cubic_reference(input.data() + 1, filters.data() + 1, weights);
  for (const auto& [name, version] : {std::pair{"avx2", sinc_dot_cubic_avx2()}, std::pair{"avx512", sinc_dot_cubic_avx512()},
                                      std::pair{"best", best_sinc_dot_cubic()}}) {
    if (version == nullptr) continue;
    EXPECT_NEAR(version(input.data() + 1, filters.data() + 1, weights), expected, 1e-4f) << name;
  }
}

}  // namespace
}  // namespace orvena::engine::detail
