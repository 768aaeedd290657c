// The large-GEMM path for machines with AVX-512: Eigen's blocked GEMM built
// for AVX-512 in this file only, chosen at run time. (Debian's OpenBLAS
// 0.3.21 runs its AVX2 kernel on the newer AMD cores.)
#include "nn/kernels/gemm_avx512.h"

#include <Eigen/Core>

namespace orvena::nn::kernels {

void gemm_avx512(std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda, const float* b,
                 std::int64_t ldb, float* c, std::int64_t ldc, bool accumulate) noexcept {
  using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  using Stride = Eigen::OuterStride<>;
  const Eigen::Map<const Matrix, 0, Stride> A(a, m, k, Stride(lda));
  const Eigen::Map<const Matrix, 0, Stride> B(b, k, n, Stride(ldb));
  Eigen::Map<Matrix, 0, Stride> C(c, m, n, Stride(ldc));
  if (accumulate) {
    C.noalias() += A * B;
  } else {
    C.noalias() = A * B;
  }
}

}  // namespace orvena::nn::kernels
