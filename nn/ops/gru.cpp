// GRU, forward, default activations (sigmoid, tanh), linear_before_reset 0
// or 1, layout 0, no sequence lengths or clip. Pulsed, it keeps its hidden
// state between steps and starts from initial_h once its input is real.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "nn/detail/kernel_util.h"
#include "nn/detail/ops.h"
#include "nn/detail/shape_util.h"
#include "nn/kernels/gemm.h"

namespace orvena::nn::detail {
namespace {

Status check_attributes(const Node& node) {
  if (node.string_attr("direction", "forward") != "forward") return Error("only the forward direction is supported");
  if (node.int_attr("layout", 0) != 0) return Error("only layout 0 is supported");
  if (node.attribute("clip")) return Error("the clip attribute is not supported");
  if (node.has_input(4)) return Error("sequence_lens is not supported");
  return {};
}

Status infer_gru(InferContext& ctx) {
  if (auto s = check_attributes(ctx.node); !s) return ctx.error(s.error().message());
  const Value& x = ctx.input(0);
  const Constant* w = ctx.constant(1);
  const Constant* r = ctx.constant(2);
  if (!w || !r || w->type != DType::F32 || r->type != DType::F32) return ctx.error("weights must be constant f32");
  if (ctx.has_input(3) && !ctx.constant(3)) return ctx.error("the bias must be constant");
  if (x.shape.size() != 3) return ctx.error("X must be [sequence, batch, input]");
  if (w->shape.size() != 3 || r->shape.size() != 3) return ctx.error("W and R must have rank 3");
  const std::int64_t hidden = ctx.node.int_attr("hidden_size", r->shape[2]);
  if (hidden <= 0 || hidden > (std::int64_t{1} << 20)) return ctx.error("hidden_size out of range");
  if (w->shape != std::vector<std::int64_t>{1, 3 * hidden, w->shape[2]} || !(x.shape[2] == Dim(w->shape[2])) ||
      r->shape != std::vector<std::int64_t>{1, 3 * hidden, hidden}) {
    return ctx.error("weights do not match hidden_size and the input");
  }
  if (ctx.has_input(3) && ctx.constant(3)->element_count() != 6 * hidden) return ctx.error("bias must hold 6 × hidden values");
  if (ctx.has_input(5) && !(ctx.input(5).shape == Shape{Dim(1), x.shape[1], Dim(hidden)})) {
    return ctx.error("initial_h must be [1, batch, hidden]");
  }
  if (ctx.node.outputs.size() > 0 && ctx.node.outputs[0] != kNoValue) {
    ctx.set_output(0, DType::F32, {x.shape[0], Dim(1), x.shape[1], Dim(hidden)});
  }
  if (ctx.node.outputs.size() > 1 && ctx.node.outputs[1] != kNoValue) {
    ctx.set_output(1, DType::F32, {Dim(1), x.shape[1], Dim(hidden)});
  }
  return {};
}

Status pulse_gru(PulseContext& ctx) {
  const Value& x = ctx.input(0);
  if (x.time_axis != 0) return ctx.error("the time axis is not the sequence axis");
  if (ctx.node.has_input(5) && !ctx.input(5).constant) return ctx.error("initial_h must be constant to stream");
  ctx.node.set_int("nn.stateful", 1);
  // Steps before the first real frame do not touch the state.
  ctx.node.set_int("nn.skip_steps", std::max<std::int64_t>(x.delay, 0));
  if (ctx.node.outputs[0] != kNoValue) {
    ctx.output(0).time_axis = 0;
    ctx.output(0).delay = std::max<std::int64_t>(x.delay, 0);
  }
  return {};
}

struct GruParams {
  std::int64_t seq, batch, input, hidden;
  bool linear_before_reset, stateful;
  std::int64_t skip_steps;
  const float* w;                 // [3H, input], owned by the plan
  const float* r;                 // [3H, H]
  std::vector<float> bias;        // 6H (zeros when absent)
  Binding initial_h;              // empty shape when absent
};

std::size_t gru_state(const Node& node, const std::vector<Binding>& inputs, const std::vector<Binding>&) {
  if (node.int_attr("nn.stateful", 0) == 0) return 0;
  return static_cast<std::size_t>(1 + inputs[0].shape[1] * inputs[2].shape[2]);
}

std::size_t gru_scratch(const Node&, const std::vector<Binding>& inputs, const std::vector<Binding>&) {
  const std::int64_t hidden = inputs[2].shape[2];
  return static_cast<std::size_t>(inputs[0].shape[1] * hidden + 6 * hidden + hidden);
}

void gru_step(const GruParams& p, const float* x, float* h, float* gx, float* gh, float* rh) noexcept {
  const std::int64_t H = p.hidden;
  const float* wb = p.bias.data();
  const float* rb = wb + 3 * H;
  kernels::gemv(3 * H, p.input, p.w, x, gx, false);
  if (p.linear_before_reset) {
    kernels::gemv(3 * H, H, p.r, h, gh, false);
    for (std::int64_t i = 0; i < H; ++i) {
      const float z = 1.0f / (1.0f + std::exp(-(gx[i] + wb[i] + gh[i] + rb[i])));
      const float r = 1.0f / (1.0f + std::exp(-(gx[H + i] + wb[H + i] + gh[H + i] + rb[H + i])));
      const float n = std::tanh(gx[2 * H + i] + wb[2 * H + i] + r * (gh[2 * H + i] + rb[2 * H + i]));
      gh[i] = z;
      gh[H + i] = n;
    }
  } else {
    kernels::gemv(2 * H, H, p.r, h, gh, false);
    for (std::int64_t i = 0; i < H; ++i) {
      const float r = 1.0f / (1.0f + std::exp(-(gx[H + i] + wb[H + i] + gh[H + i] + rb[H + i])));
      rh[i] = r * h[i];
    }
    kernels::gemv(H, H, p.r + 2 * H * H, rh, gh + 2 * H, false);
    for (std::int64_t i = 0; i < H; ++i) {
      const float z = 1.0f / (1.0f + std::exp(-(gx[i] + wb[i] + gh[i] + rb[i])));
      const float n = std::tanh(gx[2 * H + i] + wb[2 * H + i] + gh[2 * H + i] + rb[2 * H + i]);
      gh[i] = z;
      gh[H + i] = n;
    }
  }
  for (std::int64_t i = 0; i < H; ++i) h[i] = (1.0f - gh[i]) * gh[H + i] + gh[i] * h[i];
}

Expected<std::unique_ptr<Kernel>> build_gru(BuildContext& ctx) {
  GruParams p;
  const auto& xs = ctx.inputs[0].shape;
  p.seq = xs[0];
  p.batch = xs[1];
  p.input = xs[2];
  p.hidden = ctx.inputs[2].shape[2];
  p.linear_before_reset = ctx.node.int_attr("linear_before_reset", 0) != 0;
  p.stateful = ctx.node.int_attr("nn.stateful", 0) != 0;
  p.skip_steps = ctx.node.int_attr("nn.skip_steps", 0);
  p.w = ctx.inputs[1].constant;
  p.r = ctx.inputs[2].constant;
  p.bias.assign(static_cast<std::size_t>(6 * p.hidden), 0.0f);
  if (ctx.constants.size() > 3 && ctx.constants[3]) p.bias = ctx.constants[3]->f32;
  if (ctx.inputs.size() > 5 && !ctx.inputs[5].shape.empty()) p.initial_h = ctx.inputs[5];
  const Binding in = ctx.inputs[0];
  const Binding y = ctx.outputs.size() > 0 ? ctx.outputs[0] : Binding{};
  const Binding y_h = ctx.outputs.size() > 1 ? ctx.outputs[1] : Binding{};
  const std::size_t state = ctx.state_offset;
  const std::size_t scratch = ctx.scratch_offset;
  return make_kernel([p = std::move(p), in, y, y_h, state, scratch](float* arena) {
    const std::int64_t H = p.hidden;
    const std::int64_t BH = p.batch * H;
    float* h = p.stateful ? arena + state + 1 : arena + scratch;
    float* gx = arena + scratch + BH;
    float* gh = gx + 3 * H;
    float* rh = gh + 3 * H;
    bool start = !p.stateful;
    if (p.stateful) {
      float& counter = arena[state];  // steps seen, saturating once past the skip
      if (counter < static_cast<float>(p.skip_steps)) {
        counter += 1.0f;
        if (!y.shape.empty()) std::fill_n(arena + y.offset, y.count(), 0.0f);
        return;
      }
      if (counter == static_cast<float>(p.skip_steps)) {
        counter += 1.0f;
        start = true;
      }
    }
    if (start) {
      if (p.initial_h.shape.empty()) {
        std::fill_n(h, BH, 0.0f);
      } else {
        std::memcpy(h, p.initial_h.read(arena), sizeof(float) * BH);
      }
    }
    const float* x = in.read(arena);
    for (std::int64_t t = 0; t < p.seq; ++t) {
      for (std::int64_t b = 0; b < p.batch; ++b) {
        gru_step(p, x + (t * p.batch + b) * p.input, h + b * H, gx, gh, rh);
      }
      if (!y.shape.empty()) std::memcpy(arena + y.offset + t * BH, h, sizeof(float) * BH);
    }
    if (!y_h.shape.empty()) std::memcpy(arena + y_h.offset, h, sizeof(float) * BH);
  });
}

}  // namespace

void register_gru(OpTable& table) { table.add({"GRU", infer_gru, pulse_gru, build_gru, gru_state, false, gru_scratch}); }

}  // namespace orvena::nn::detail
