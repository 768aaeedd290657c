// The inner loops of the denoiser, each in a portable form and, where the
// processor has AVX2 (checked once, when the program starts), an AVX2 form;
// accumulate_rows also in an AVX-512 form, taken where the processor has it.
// All forms give identical results except dot_product, whose order of
// summation is free:
// accumulate_rows and cross_correlate sum each output's products in input
// order, and the activations repeat the scalar operations lane by lane.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rnnoise/activation.h"

namespace orvena::rnnoise::kernels {

// acc[i] += w[j * stride + i] * in[j] for i < cols, j < rows (8-bit weights
// widened to f32 as they are read).
void accumulate_rows(float* acc, const std::int8_t* weights, std::size_t stride, std::size_t cols,
                     const float* in, std::size_t rows) noexcept;

// out[t] = sum_{j < length} x[j] y[t + j] for t < lags.
void cross_correlate(const float* x, std::size_t length, const float* y, float* out, std::size_t lags) noexcept;

// sum_{j < n} x[j] y[j].
float dot_product(const float* x, const float* y, std::size_t n) noexcept;

// values[i] = activate(activation, values[i] * scale) for i < n; the same
// results in both forms, bit for bit.
void activate_scaled(Activation activation, float scale, float* values, std::size_t n) noexcept;

// The portable forms, for tests that compare the two.
namespace generic {
void accumulate_rows(float* acc, const std::int8_t* weights, std::size_t stride, std::size_t cols,
                     const float* in, std::size_t rows) noexcept;
void cross_correlate(const float* x, std::size_t length, const float* y, float* out, std::size_t lags) noexcept;
float dot_product(const float* x, const float* y, std::size_t n) noexcept;
void activate_scaled(Activation activation, float scale, float* values, std::size_t n) noexcept;
}  // namespace generic

// The AVX2 form of accumulate_rows, for the tests on processors that take
// the AVX-512 one; call only where have_avx2().
namespace avx2 {
void accumulate_rows(float* acc, const std::int8_t* weights, std::size_t stride, std::size_t cols,
                     const float* in, std::size_t rows) noexcept;
}  // namespace avx2

bool have_avx2() noexcept;
bool have_avx512() noexcept;

}  // namespace orvena::rnnoise::kernels
