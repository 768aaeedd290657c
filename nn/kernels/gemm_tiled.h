// Register-tiled GEMM for the products of one step (a few hundred thousand
// multiply-adds): no packing, no allocation, no lock. One version per
// instruction set; gemm(Isa, …) in gemm.h picks between them.
#pragma once

#include <cstdint>

namespace orvena::nn::kernels::detail {

void gemm_tiled_avx2(std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda, const float* b,
                     std::int64_t ldb, float* c, std::int64_t ldc, bool accumulate) noexcept;
void gemm_tiled_avx512(std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda,
                       const float* b, std::int64_t ldb, float* c, std::int64_t ldc, bool accumulate) noexcept;

}  // namespace orvena::nn::kernels::detail
