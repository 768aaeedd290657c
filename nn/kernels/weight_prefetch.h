// Weights of a memory-bound kernel (a GRU step reads 1.6 MB once) fetched
// into the second-level cache a few lines at a time by the compute-bound
// kernels that run before it, so that the memory works while they compute:
// when the weights' turn comes, part of them is there. The plan says which
// weights to fetch when (plan_data.h); the kernels call step() in their
// loops at a pace the memory keeps up with. Prefetches only: results never
// depend on it. Real-time safe: no allocation, no lock.
//
//   kernels::WeightPrefetch prefetch;             // one per run state
//   prefetch.start(gru_weights);                  // before the convolutions ahead of the GRU
//   for (...) { prefetch.step(2); ... FMAs ... }  // inside their loops
//   prefetch.stop();                              // the GRU's turn
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace orvena::nn::kernels {

class WeightPrefetch {
 public:
  struct Range {
    const void* begin;
    std::size_t bytes;
  };

  void start(std::span<const Range> ranges) noexcept {
    ranges_ = ranges;
    index_ = 0;
    offset_ = 0;
  }
  void stop() noexcept { ranges_ = {}; }

  // Fetches the next `lines` cache lines of the ranges (fewer at their end).
  void step(int lines) noexcept {
    for (; lines > 0 && index_ < ranges_.size(); --lines) {
      const Range& r = ranges_[index_];
      __builtin_prefetch(static_cast<const char*>(r.begin) + offset_, 0, 2);
      offset_ += kLine;
      if (offset_ >= r.bytes) {
        ++index_;
        offset_ = 0;
      }
    }
  }

 private:
  static constexpr std::size_t kLine = 64;
  std::span<const Range> ranges_;
  std::size_t index_ = 0, offset_ = 0;
};

}  // namespace orvena::nn::kernels
