// Batch-1 matrix–vector products over weights packed once, in the order the
// kernel reads them: blocks of eight rows whose columns are interleaved by
// vector width, so one pass streams the weights front to back with eight
// independent FMA chains. The instruction set is chosen when a plan is built
// (detect_isa) and kept in the packed matrix; multiply allocates nothing and
// takes no lock.
//
//   const auto isa = kernels::detect_isa();                  // set-up
//   kernels::PackedMatrix w(weights, rows, cols, cols, isa);
//   w.multiply(x, y, false);                                 // y = W · x, real-time safe
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "nn/kernels/isa.h"

namespace orvena::nn::kernels {

class PackedMatrix {
 public:
  static constexpr std::int64_t kRowsPerBlock = 8;

  PackedMatrix() = default;
  // A[m×k] row-major with row stride lda.
  PackedMatrix(const float* a, std::int64_t m, std::int64_t k, std::int64_t lda, Isa isa);
  // Move-only (the packed copy is large).
  PackedMatrix(PackedMatrix&&) noexcept = default;
  PackedMatrix& operator=(PackedMatrix&&) noexcept = default;
  PackedMatrix(const PackedMatrix&) = delete;
  PackedMatrix& operator=(const PackedMatrix&) = delete;

  // y[m] = A · x[k] (+ y when accumulate). x is read only up to k.
  void multiply(const float* x, float* y, bool accumulate) const noexcept;

  std::int64_t rows() const noexcept { return m_; }
  // The packed blocks, in the order multiply reads them.
  const float* packed() const noexcept { return blocks(); }
  std::size_t packed_bytes() const noexcept {
    return static_cast<std::size_t>((m_ + kRowsPerBlock - 1) / kRowsPerBlock * kRowsPerBlock * padded_k_) * sizeof(float);
  }
  std::int64_t cols() const noexcept { return k_; }
  Isa isa() const noexcept { return isa_; }

 private:
  const float* blocks() const noexcept { return storage_.get() + align_; }

  std::unique_ptr<float[]> storage_;  // the packed blocks start at a 64-byte boundary
  std::size_t align_ = 0;
  std::int64_t m_ = 0, k_ = 0;
  std::int64_t padded_k_ = 0;  // k rounded up to the vector width
  Isa isa_ = Isa::Avx2;
};

// The plain loop the packed kernels are tested against: y = A · x (+ y).
void gemv_reference(std::int64_t m, std::int64_t k, const float* a, std::int64_t lda, const float* x, float* y,
                    bool accumulate) noexcept;

namespace detail {
// One kernel per instruction set, over the packed blocks.
void packed_gemv_avx2(const float* blocks, std::int64_t m, std::int64_t k, std::int64_t padded_k, const float* x,
                      float* y, bool accumulate) noexcept;
void packed_gemv_avx512(const float* blocks, std::int64_t m, std::int64_t k, std::int64_t padded_k, const float* x,
                        float* y, bool accumulate) noexcept;
}  // namespace detail

}  // namespace orvena::nn::kernels
