// Sigmoid and tanh over arrays, eight lanes at a time (activations_avx2.h),
// within a few float roundings of std::exp and std::tanh. Real-time safe.
// The plain loops beside them are what the tests compare against.
//
//   kernels::sigmoid(x, y, n);   // y[i] = 1 / (1 + e^-x[i]); x and y may alias
#pragma once

#include <cstdint>

namespace orvena::nn::kernels {

void sigmoid(const float* x, float* y, std::int64_t n) noexcept;
void tanh(const float* x, float* y, std::int64_t n) noexcept;
void sigmoid_reference(const float* x, float* y, std::int64_t n) noexcept;
void tanh_reference(const float* x, float* y, std::int64_t n) noexcept;

}  // namespace orvena::nn::kernels
