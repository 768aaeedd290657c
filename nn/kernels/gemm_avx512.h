// GEMM compiled for AVX-512; call only where the CPU has it (see gemm.cpp).
#pragma once

#include <cstdint>

namespace orvena::nn::kernels {

void gemm_avx512(std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda, const float* b,
                 std::int64_t ldb, float* c, std::int64_t ldc, bool accumulate) noexcept;

}  // namespace orvena::nn::kernels
