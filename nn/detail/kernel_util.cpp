#include "nn/detail/kernel_util.h"

#include <cassert>

#include "nn/detail/shape_util.h"

namespace orvena::nn::detail {

BroadcastWalk BroadcastWalk::make(std::span<const std::int64_t> out,
                                  std::span<const std::vector<std::int64_t>> operands) {
  assert(out.size() <= kMaxRank && operands.size() <= 3);
  BroadcastWalk walk;
  walk.rank = static_cast<int>(out.size());
  for (int i = 0; i < walk.rank; ++i) walk.dims[i] = out[i];
  for (std::size_t k = 0; k < operands.size(); ++k) {
    const auto& shape = operands[k];
    const auto strides = strides_of(shape);
    const std::size_t shift = out.size() - shape.size();
    for (std::size_t i = 0; i < shape.size(); ++i) {
      walk.strides[k][i + shift] = shape[i] == 1 ? 0 : strides[i];
    }
  }
  return walk;
}

}  // namespace orvena::nn::detail
