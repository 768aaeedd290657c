// The runtime's own streaming operators, inserted by the pulse pass:
// nn.Window keeps the last `frames` frames of its input along `axis` (the
// history a time kernel needs), zeroing the first `zero_steps` steps;
// nn.Delay outputs its input `frames` steps late.
#include <algorithm>
#include <cstring>

#include "nn/detail/kernel_util.h"
#include "nn/detail/ops.h"
#include "nn/detail/shape_util.h"

namespace orvena::nn::detail {
namespace {

Status infer_window(InferContext& ctx) {
  const Value& in = ctx.input(0);
  Shape out = in.shape;
  const std::int64_t axis = ctx.node.int_attr("axis", 0);
  if (axis < 0 || axis >= static_cast<std::int64_t>(out.size())) return ctx.error("axis out of range");
  // The kernel appends exactly one frame per step, so an axis of another size has no meaning here;
  // the output then has `frames` along it.
  if (!(out[axis] == Dim(1))) return ctx.error("expects one frame per step");
  out[axis] = Dim(ctx.node.int_attr("frames", 1));
  ctx.set_output(0, DType::F32, out);
  return {};
}

Status infer_delay(InferContext& ctx) {
  ctx.set_output(0, DType::F32, ctx.input(0).shape);
  return {};
}

struct Layout {
  std::int64_t outer = 1, inner = 1;
};

// Products of the sizes before and after the axis; the axis itself is in neither. {1, 4, 1, 8}
// with axis 2 gives outer 4 and inner 8.
Layout layout_of(const std::vector<std::int64_t>& shape, std::int64_t axis) {
  Layout l;
  for (std::int64_t i = 0; i < axis; ++i) l.outer *= shape[i];
  for (std::size_t i = static_cast<std::size_t>(axis) + 1; i < shape.size(); ++i) l.inner *= shape[i];
  return l;
}

// One float, the count of steps zeroed so far. The frames need no state of their own, as they stay
// in the output buffer.
std::size_t window_state(const Node&, const std::vector<Binding>&, const std::vector<Binding>&) { return 1; }

// The output buffer is the window itself (persistent): shift one frame,
// append the new one.
Expected<std::unique_ptr<Kernel>> build_window(BuildContext& ctx) {
  const std::int64_t axis = ctx.node.int_attr("axis", 0);
  const std::int64_t frames = ctx.node.int_attr("frames", 1);
  const auto zero_steps = static_cast<float>(ctx.node.int_attr("zero_steps", 0));
  const Layout l = layout_of(ctx.inputs[0].shape, axis);
  const Binding in = ctx.inputs[0], out = ctx.outputs[0];
  const std::size_t state = ctx.state_offset;
  return make_kernel([in, out, l, frames, zero_steps, state](float* arena) {
    float& counter = arena[state];
    // With zero_steps 2 the counter goes 0, 1, 2: two steps append zeros and the third copies its
    // input. It stops there, so a long stream cannot push it past what a float counts exactly.
    const bool zero = counter < zero_steps;
    if (zero) counter += 1.0f;
    const float* x = in.read(arena);
    float* y = arena + out.offset;
    for (std::int64_t o = 0; o < l.outer; ++o) {
      float* block = y + o * frames * l.inner;
      // Source and destination overlap, hence memmove. With 3 frames of 8 floats, 16 floats move
      // down by 8; with a single frame nothing moves and the new one replaces it.
      std::memmove(block, block + l.inner, sizeof(float) * (frames - 1) * l.inner);
      float* last = block + (frames - 1) * l.inner;
      if (zero) {
        std::fill_n(last, l.inner, 0.0f);
      } else {
        std::memcpy(last, x + o * l.inner, sizeof(float) * l.inner);
      }
    }
  });
}

// Room for `frames` whole inputs, the fifo that build_delay shifts.
std::size_t delay_state(const Node& node, const std::vector<Binding>& inputs, const std::vector<Binding>&) {
  return static_cast<std::size_t>(node.int_attr("frames", 1) * inputs[0].count());
}

Expected<std::unique_ptr<Kernel>> build_delay(BuildContext& ctx) {
  const std::int64_t frames = ctx.node.int_attr("frames", 1);
  const std::int64_t n = ctx.inputs[0].count();
  const Binding in = ctx.inputs[0], out = ctx.outputs[0];
  const std::size_t state = ctx.state_offset;
  return make_kernel([in, out, frames, n, state](float* arena) {
    float* fifo = arena + state;  // frames × n, oldest first
    // The oldest entry has to leave before the shift overwrites it, and the new input takes the
    // freed last slot. With 2 frames, the input of step 0 comes out at step 2. The input is read
    // last, so it must not share the output's buffer.
    std::memcpy(arena + out.offset, fifo, sizeof(float) * n);
    std::memmove(fifo, fifo + n, sizeof(float) * (frames - 1) * n);
    std::memcpy(fifo + (frames - 1) * n, in.read(arena), sizeof(float) * n);
  });
}

}  // namespace

void register_stream_ops(OpTable& table) {
  // The pulse pass itself inserts both operators, so they carry no pulse rule; the last entry is
  // the function that sizes their state.
  table.add({"nn.Window", infer_window, nullptr, build_window, window_state});
  table.add({"nn.Delay", infer_delay, nullptr, build_delay, delay_state});
}

}  // namespace orvena::nn::detail
