// C[m×n] = A[m×k] · B[k×n] (+ C when accumulate), row-major with leading
// dimensions, in the instruction set the plan was built for (isa.h).
// Products under 4 M multiply-adds run a register-tiled loop nest (no
// allocation, no lock: real-time safe); larger ones go to the AVX-512 GEMM
// when the CPU has it, else to OpenBLAS on the calling thread.
#pragma once

#include <cstdint>

#include "nn/kernels/isa.h"

namespace orvena::nn::kernels {

void gemm(Isa isa, std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda, const float* b,
          std::int64_t ldb, float* c, std::int64_t ldc, bool accumulate) noexcept;

// The plain triple loop the fast paths are tested against.
void gemm_reference(std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda,
                    const float* b, std::int64_t ldb, float* c, std::int64_t ldc, bool accumulate) noexcept;

// y[m] = A[m×k] · x[k] (+ y when accumulate); A row-major.
void gemv(std::int64_t m, std::int64_t k, const float* a, const float* x, float* y, bool accumulate) noexcept;

// Makes OpenBLAS single-threaded (once per process): the runtime computes on
// its caller's thread only, and BLAS worker threads would compete with the
// real-time audio thread. The program links OpenBLAS's serial build, which
// starts no workers; this keeps a threaded build, should one be found
// instead, from using them.
void use_single_threaded_blas();

}  // namespace orvena::nn::kernels
