// BatchNormalization in inference form: a per-channel scale and shift
// (folded into the preceding Conv by the optimiser when it can).
#include <cmath>

#include "nn/detail/kernel_util.h"
#include "nn/detail/ops.h"
#include "nn/detail/pulse_rules.h"
#include "nn/detail/shape_util.h"

namespace orvena::nn::detail {
namespace {

// Requires inputs 1 to 4 as f32 constants with one value per channel, which lets build_batch_norm
// index them by channel without further checks.
Status infer_batch_norm(InferContext& ctx) {
  const Value& x = ctx.input(0);
  if (ctx.node.int_attr("training_mode", 0) != 0) return ctx.error("training mode is not supported");
  if (x.shape.size() < 2 || x.shape[1].is_symbolic()) return ctx.error("needs a known channel axis");
  for (std::size_t i = 1; i <= 4; ++i) {
    const Constant* c = ctx.constant(i);
    if (!c || c->type != DType::F32 || c->element_count() != x.shape[1].value()) {
      return ctx.error("scale, bias, mean and variance must be constants of one value per channel");
    }
  }
  for (std::size_t i = 1; i < ctx.node.outputs.size(); ++i) {
    if (ctx.node.outputs[i] != kNoValue) return ctx.error("training outputs are not supported");
  }
  ctx.set_output(0, DType::F32, x.shape);
  return {};
}

Status pulse_batch_norm(PulseContext& ctx) {
  // Each channel has its own constants, so a step needs the whole channel axis and not one frame
  // of it.
  if (ctx.input(0).time_axis == 1) return ctx.error("the time axis is the channel axis");
  return pulse_same_axis(ctx);
}

Expected<std::unique_ptr<Kernel>> build_batch_norm(BuildContext& ctx) {
  const auto& s = ctx.inputs[0].shape;
  const std::int64_t channels = s[1];
  // Stays 1 for a rank-2 input, which has one value per channel.
  std::int64_t inner = 1;
  for (std::size_t i = 2; i < s.size(); ++i) inner *= s[i];
  const float eps = ctx.node.float_attr("epsilon", 1e-5f);
  std::vector<float> scale(static_cast<std::size_t>(channels)), shift(static_cast<std::size_t>(channels));
  // Folds (x - mean) / sqrt(variance + eps) * scale + bias into x * k + t. With scale 2, bias 1,
  // mean 3, variance 4 and eps left out, k = 1 and t = 1 - 3 = -2; x = 5 gives 3 either way.
  for (std::int64_t c = 0; c < channels; ++c) {
    scale[c] = ctx.constants[1]->f32[c] / std::sqrt(ctx.constants[4]->f32[c] + eps);
    shift[c] = ctx.constants[2]->f32[c] - ctx.constants[3]->f32[c] * scale[c];
  }
  const Binding in = ctx.inputs[0];
  const Binding out = ctx.outputs[0];
  const std::int64_t batch = s[0];
  // scale and shift are captured by value because the kernel outlives this function's locals.
  return make_kernel([in, out, scale, shift, channels, inner, batch](float* arena) {
    const float* x = in.read(arena);
    float* y = arena + out.offset;
    for (std::int64_t b = 0; b < batch; ++b) {
      for (std::int64_t c = 0; c < channels; ++c) {
        const float k = scale[c], t = shift[c];
        // Both pointers run on across channels and batches, so the data must be contiguous in
        // batch, channel, inner order.
        for (std::int64_t i = 0; i < inner; ++i) *y++ = *x++ * k + t;
      }
    }
  });
}

}  // namespace

void register_batch_norm(OpTable& table) {
  table.add({"BatchNormalization", infer_batch_norm, pulse_batch_norm, build_batch_norm});
}

}  // namespace orvena::nn::detail
