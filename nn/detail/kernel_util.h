// Helpers for writing kernels: a kernel from a lambda over the arena, and
// strided broadcasting.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "nn/detail/op.h"

namespace orvena::nn::detail {

// A lambda over the arena, or over the arena and the weight prefetch (for
// compute-bound kernels that advance it); `streamed` for memory-bound ones.
template <class F>
class LambdaKernel final : public Kernel {
 public:
  LambdaKernel(F f, std::vector<kernels::WeightPrefetch::Range> streamed)
      : f_(std::move(f)), streamed_(std::move(streamed)) {}
  void run_rt(float* arena, kernels::WeightPrefetch& prefetch) const noexcept override {
    if constexpr (std::is_invocable_v<const F&, float*, kernels::WeightPrefetch&>) {
      f_(arena, prefetch);
    } else {
      f_(arena);
    }
  }
  std::span<const kernels::WeightPrefetch::Range> streamed_weights() const noexcept override { return streamed_; }

 private:
  F f_;
  std::vector<kernels::WeightPrefetch::Range> streamed_;
};

template <class F>
Expected<std::unique_ptr<Kernel>> make_kernel(F f, std::vector<kernels::WeightPrefetch::Range> streamed = {}) {
  return std::unique_ptr<Kernel>(std::make_unique<LambdaKernel<F>>(std::move(f), std::move(streamed)));
}

constexpr int kMaxRank = 8;

// Walks an output of up to kMaxRank dims with per-operand strides (0 along
// a broadcast axis). The innermost axis is handed to `row` as a run.
struct BroadcastWalk {
  int rank = 0;
  std::array<std::int64_t, kMaxRank> dims{};
  std::array<std::array<std::int64_t, kMaxRank>, 3> strides{};  // up to 3 operands

  // Operand shapes are aligned to the right of the output shape.
  static BroadcastWalk make(std::span<const std::int64_t> out, std::span<const std::vector<std::int64_t>> operands);

  // row(offsets, inner_count, inner_strides) for every outer index.
  template <class Row>
  void for_each_row(Row&& row) const noexcept {
    if (rank == 0) {
      std::array<std::int64_t, 3> off{};
      row(off, 1, std::array<std::int64_t, 3>{});
      return;
    }
    std::array<std::int64_t, kMaxRank> index{};
    std::array<std::int64_t, 3> inner{strides[0][rank - 1], strides[1][rank - 1], strides[2][rank - 1]};
    const std::int64_t inner_count = dims[rank - 1];
    std::int64_t outer = 1;
    for (int i = 0; i < rank - 1; ++i) outer *= dims[i];
    for (std::int64_t o = 0; o < outer; ++o) {
      std::array<std::int64_t, 3> off{};
      for (int i = 0; i < rank - 1; ++i) {
        for (int k = 0; k < 3; ++k) off[k] += index[i] * strides[k][i];
      }
      row(off, inner_count, inner);
      for (int i = rank - 2; i >= 0; --i) {
        if (++index[i] < dims[i]) break;
        index[i] = 0;
      }
    }
  }
};

// A kernel that writes `out` in order, reading output element (i0, i1, …)
// from `in` at base + Σ ik · input_strides[k]: transposes and slices.
Expected<std::unique_ptr<Kernel>> strided_copy_kernel(const Binding& in, const Binding& out,
                                                      std::span<const std::int64_t> input_strides, std::int64_t base);

}  // namespace orvena::nn::detail
