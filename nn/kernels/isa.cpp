/*
 * Reports AVX-512 only when the F, DQ, BW and VL subsets are all present; otherwise answers AVX2
 * without testing for it.
 */
#include "nn/kernels/isa.h"

namespace orvena::nn::kernels {

Isa detect_isa() noexcept {
  __builtin_cpu_init();
  const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
  return avx512 ? Isa::Avx512 : Isa::Avx2;
}

}  // namespace orvena::nn::kernels
