// The packed matrix–vector kernels in every instruction set this processor
// runs, and the vector sigmoid and tanh, against their plain loops.
#include "nn/kernels/packed_gemv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "nn/kernels/activations.h"
#include "nn/testing/onnx_builder.h"

namespace orvena::nn::kernels {
namespace {

TEST(PackedGemv, MatchesTheReferenceOnOddShapesWithRowStrideAndAccumulation) {
  std::vector<Isa> isas{Isa::Avx2};
  if (detect_isa() == Isa::Avx512) isas.push_back(Isa::Avx512);
  struct Shape {
    std::int64_t m, k;
  };
  const Shape shapes[] = {{1, 1}, {3, 7}, {8, 8}, {9, 17}, {15, 16}, {17, 33}, {768, 256}, {61, 150}};
  for (const Isa isa : isas) {
    for (const Shape s : shapes) {
      for (const bool accumulate : {false, true}) {
        const std::int64_t lda = s.k + 5;
        const auto a = testing::random_values(static_cast<std::size_t>(s.m * lda), 1);
        // x ends exactly at k, so a read past it would be caught by the sanitisers.
        const auto x = testing::random_values(static_cast<std::size_t>(s.k), 2);
        auto fast = testing::random_values(static_cast<std::size_t>(s.m), 3);
        auto slow = fast;
        const PackedMatrix packed(a.data(), s.m, s.k, lda, isa);
        packed.multiply(x.data(), fast.data(), accumulate);
        gemv_reference(s.m, s.k, a.data(), lda, x.data(), slow.data(), accumulate);
        for (std::int64_t i = 0; i < s.m; ++i) {
          ASSERT_NEAR(fast[i], slow[i], 1e-4f * (1.0f + std::fabs(slow[i])))
              << s.m << "x" << s.k << " row " << i << ", isa " << static_cast<int>(isa);
        }
      }
    }
  }
}

TEST(VectorActivations, FollowTheLibraryFunctionsAcrossTheRangeAndSaturate) {
  std::vector<float> x;
  for (float v = -100.0f; v <= 100.0f; v += 0.37f) x.push_back(v);
  for (float v = -3.0f; v <= 3.0f; v += 0.001f) x.push_back(v);
  x.push_back(0.0f);
  x.push_back(1e-30f);
  x.push_back(std::numeric_limits<float>::quiet_NaN());
  x.push_back(1e30f);  // an odd count: the tail goes through the masked path
  const auto n = static_cast<std::int64_t>(x.size());
  std::vector<float> fast(x.size()), slow(x.size());
  for (const bool is_tanh : {false, true}) {
    (is_tanh ? tanh : sigmoid)(x.data(), fast.data(), n);
    (is_tanh ? tanh_reference : sigmoid_reference)(x.data(), slow.data(), n);
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (std::isnan(slow[i])) {
        EXPECT_TRUE(std::isnan(fast[i])) << x[i];
      } else {
        ASSERT_NEAR(fast[i], slow[i], 2e-7f) << (is_tanh ? "tanh " : "sigmoid ") << x[i];
      }
    }
  }
}

}  // namespace
}  // namespace orvena::nn::kernels
