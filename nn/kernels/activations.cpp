/*
 * Runs the inline eight-lane sigmoid and tanh over whole arrays through one shared loop, map8,
 * which takes the lane function as a parameter. The reference versions call the standard library
 * one element at a time.
 */
#include "nn/kernels/activations.h"

#include "nn/kernels/activations_avx2.h"

#include <cmath>

namespace orvena::nn::kernels {
namespace {

// The tail goes through one masked vector, so every element takes the same path.
template <class F>
void map8(const float* x, float* y, std::int64_t n, F f) noexcept {
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, f(_mm256_loadu_ps(x + i)));
  if (i < n) {
    alignas(32) std::int32_t bits[8];
    for (std::int64_t l = 0; l < 8; ++l) bits[l] = i + l < n ? -1 : 0;
    // For n = 11 the loop stops at i = 8 and three lanes are set. Masked-off lanes are neither
    // read nor written, so nothing past n is touched.
    const __m256i mask = _mm256_load_si256(reinterpret_cast<const __m256i*>(bits));
    _mm256_maskstore_ps(y + i, mask, f(_mm256_maskload_ps(x + i, mask)));
  }
}

}  // namespace

void sigmoid(const float* x, float* y, std::int64_t n) noexcept { map8(x, y, n, sigmoid8); }
void tanh(const float* x, float* y, std::int64_t n) noexcept { map8(x, y, n, tanh8); }

void sigmoid_reference(const float* x, float* y, std::int64_t n) noexcept {
  for (std::int64_t i = 0; i < n; ++i) y[i] = 1.0f / (1.0f + std::exp(-x[i]));
}

void tanh_reference(const float* x, float* y, std::int64_t n) noexcept {
  for (std::int64_t i = 0; i < n; ++i) y[i] = std::tanh(x[i]);
}

}  // namespace orvena::nn::kernels
