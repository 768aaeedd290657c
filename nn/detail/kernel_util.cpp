/*
 * Turns tensor shapes into stride tables that a BroadcastWalk can step through, and builds the
 * copying kernel for transposes and slices on top of one. The shape work is done while the kernel
 * is built; at run time the lambda uses only its captured bindings, walk and base.
 */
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
      // An axis of size 1 gets stride 0, so its one element repeats. For output {2, 3} and operand
      // {3}, shift is 1 and the strides become {0, 1}.
      walk.strides[k][i + shift] = shape[i] == 1 ? 0 : strides[i];
    }
  }
  return walk;
}

Expected<std::unique_ptr<Kernel>> strided_copy_kernel(const Binding& in, const Binding& out,
                                                      std::span<const std::int64_t> input_strides, std::int64_t base) {
  if (out.shape.size() > kMaxRank) return Error("rank above 8");
  BroadcastWalk walk;
  walk.rank = static_cast<int>(out.shape.size());
  for (int i = 0; i < walk.rank; ++i) {
    walk.dims[i] = out.shape[i];
    walk.strides[0][i] = input_strides[i];
  }
  return make_kernel([in, out, walk, base](float* arena) {
    const float* x = in.read(arena) + base;
    float* y = arena + out.offset;
    // Rows arrive in output order, so y only ever moves forward while the read position jumps by
    // the input strides.
    walk.for_each_row([&](auto off, std::int64_t count, auto inner) {
      const float* row = x + off[0];
      for (std::int64_t i = 0; i < count; ++i) *y++ = row[i * inner[0]];
    });
  });
}

}  // namespace orvena::nn::detail
