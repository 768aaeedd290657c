// GRU, forward, default activations (sigmoid, tanh), linear_before_reset 0
// or 1, layout 0, no sequence lengths or clip. Pulsed, it keeps its hidden
// state between steps and starts from initial_h once its input is real.
// One step reads each weight once (packed matrix–vector products, gates
// fused in one vector pass); a run over several steps computes the input
// products of all steps as one matrix product first.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "nn/detail/kernel_util.h"
#include "nn/detail/ops.h"
#include "nn/detail/shape_util.h"
#include "nn/kernels/activations_avx2.h"
#include "nn/kernels/gemm.h"
#include "nn/kernels/packed_gemv.h"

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
  // W [3H, input] and R packed for one step; R without linear_before_reset
  // as its update/reset rows and its candidate rows apart (the candidate's
  // product needs the reset gate first).
  kernels::PackedMatrix w, r, r_candidate;
  // Wᵀ [input, 3H] when one run holds several steps: the input products of
  // all steps are one matrix product.
  std::vector<float> w_transposed;
  std::vector<float> bias_zr;      // update and reset: W and R biases added, 2H
  std::vector<float> bias_wn;      // candidate, W side, H
  std::vector<float> bias_rn;      // candidate, R side, H
  Binding initial_h;               // empty shape when absent
  kernels::Isa isa = kernels::Isa::Avx2;
};

std::size_t gru_state(const Node& node, const std::vector<Binding>& inputs, const std::vector<Binding>&) {
  if (node.int_attr("nn.stateful", 0) == 0) return 0;
  return static_cast<std::size_t>(1 + inputs[0].shape[1] * inputs[2].shape[2]);
}

std::size_t gru_scratch(const Node&, const std::vector<Binding>& inputs, const std::vector<Binding>&) {
  const std::int64_t hidden = inputs[2].shape[2];
  const std::int64_t steps = inputs[0].shape[0] * inputs[0].shape[1];
  const std::int64_t all_inputs = steps > 1 ? steps * 3 * hidden : 0;
  return static_cast<std::size_t>(inputs[0].shape[1] * hidden + 6 * hidden + hidden + all_inputs);
}

// One step of h given gx = W·x (without bias): the recurrent products, then
// the gates eight units at a time. H is a multiple of 8 or the last lanes go
// through a masked vector.
void gru_step(const GruParams& p, const float* gx, float* h, float* gh, float* rh) noexcept {
  const std::int64_t H = p.hidden;
  const float* bzr = p.bias_zr.data();
  const float* bwn = p.bias_wn.data();
  const float* brn = p.bias_rn.data();
  alignas(32) std::int32_t bits[8];
  const auto lanes = [&](std::int64_t i) {
    for (std::int64_t l = 0; l < 8; ++l) bits[l] = i + l < H ? -1 : 0;
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(bits));
  };
  const auto load = [](const float* a, std::int64_t i, bool whole, __m256i mask) {
    return whole ? _mm256_loadu_ps(a + i) : _mm256_maskload_ps(a + i, mask);
  };
  if (p.linear_before_reset) {
    p.r.multiply(h, gh, false);
    for (std::int64_t i = 0; i < H; i += 8) {
      const bool whole = i + 8 <= H;
      const __m256i mask = whole ? __m256i{} : lanes(i);
      const __m256 z = kernels::sigmoid8(_mm256_add_ps(_mm256_add_ps(load(gx, i, whole, mask), load(gh, i, whole, mask)),
                                                       load(bzr, i, whole, mask)));
      const __m256 r = kernels::sigmoid8(_mm256_add_ps(
          _mm256_add_ps(load(gx, H + i, whole, mask), load(gh, H + i, whole, mask)), load(bzr, H + i, whole, mask)));
      const __m256 n = kernels::tanh8(
          _mm256_fmadd_ps(r, _mm256_add_ps(load(gh, 2 * H + i, whole, mask), load(brn, i, whole, mask)),
                          _mm256_add_ps(load(gx, 2 * H + i, whole, mask), load(bwn, i, whole, mask))));
      const __m256 hv = load(h, i, whole, mask);
      const __m256 next = _mm256_fmadd_ps(z, _mm256_sub_ps(hv, n), n);  // (1 − z)·n + z·h
      if (whole) {
        _mm256_storeu_ps(h + i, next);
      } else {
        _mm256_maskstore_ps(h + i, mask, next);
      }
    }
    return;
  }
  p.r.multiply(h, gh, false);  // update and reset rows
  for (std::int64_t i = 0; i < H; i += 8) {
    const bool whole = i + 8 <= H;
    const __m256i mask = whole ? __m256i{} : lanes(i);
    const __m256 r = kernels::sigmoid8(_mm256_add_ps(
        _mm256_add_ps(load(gx, H + i, whole, mask), load(gh, H + i, whole, mask)), load(bzr, H + i, whole, mask)));
    const __m256 product = _mm256_mul_ps(r, load(h, i, whole, mask));
    if (whole) {
      _mm256_storeu_ps(rh + i, product);
    } else {
      _mm256_maskstore_ps(rh + i, mask, product);
    }
  }
  p.r_candidate.multiply(rh, gh + 2 * H, false);
  for (std::int64_t i = 0; i < H; i += 8) {
    const bool whole = i + 8 <= H;
    const __m256i mask = whole ? __m256i{} : lanes(i);
    const __m256 z = kernels::sigmoid8(
        _mm256_add_ps(_mm256_add_ps(load(gx, i, whole, mask), load(gh, i, whole, mask)), load(bzr, i, whole, mask)));
    const __m256 n = kernels::tanh8(_mm256_add_ps(
        _mm256_add_ps(load(gx, 2 * H + i, whole, mask), load(bwn, i, whole, mask)),
        _mm256_add_ps(load(gh, 2 * H + i, whole, mask), load(brn, i, whole, mask))));
    const __m256 next = _mm256_fmadd_ps(z, _mm256_sub_ps(load(h, i, whole, mask), n), n);
    if (whole) {
      _mm256_storeu_ps(h + i, next);
    } else {
      _mm256_maskstore_ps(h + i, mask, next);
    }
  }
}

Expected<std::unique_ptr<Kernel>> build_gru(BuildContext& ctx) {
  GruParams p;
  const auto& xs = ctx.inputs[0].shape;
  p.seq = xs[0];
  p.batch = xs[1];
  p.input = xs[2];
  p.hidden = ctx.inputs[2].shape[2];
  p.isa = ctx.isa;
  const std::int64_t H = p.hidden;
  p.linear_before_reset = ctx.node.int_attr("linear_before_reset", 0) != 0;
  p.stateful = ctx.node.int_attr("nn.stateful", 0) != 0;
  p.skip_steps = ctx.node.int_attr("nn.skip_steps", 0);
  // Valid while building only (packed inputs, see register_gru).
  const float* w = ctx.inputs[1].constant;
  const float* r = ctx.inputs[2].constant;
  const std::int64_t steps = p.seq * p.batch;
  if (steps > 1) {
    p.w_transposed.resize(static_cast<std::size_t>(p.input * 3 * H));
    for (std::int64_t o = 0; o < 3 * H; ++o) {
      for (std::int64_t i = 0; i < p.input; ++i) p.w_transposed[i * 3 * H + o] = w[o * p.input + i];
    }
  } else {
    p.w = kernels::PackedMatrix(w, 3 * H, p.input, p.input, ctx.isa);
  }
  if (p.linear_before_reset) {
    p.r = kernels::PackedMatrix(r, 3 * H, H, H, ctx.isa);
  } else {
    p.r = kernels::PackedMatrix(r, 2 * H, H, H, ctx.isa);
    p.r_candidate = kernels::PackedMatrix(r + 2 * H * H, H, H, H, ctx.isa);
  }
  std::vector<float> bias(static_cast<std::size_t>(6 * H), 0.0f);
  if (ctx.constants.size() > 3 && ctx.constants[3]) bias = ctx.constants[3]->f32;
  for (std::int64_t i = 0; i < 2 * H; ++i) p.bias_zr.push_back(bias[i] + bias[3 * H + i]);
  p.bias_wn.assign(bias.begin() + 2 * H, bias.begin() + 3 * H);
  p.bias_rn.assign(bias.begin() + 5 * H, bias.end());
  if (ctx.inputs.size() > 5 && !ctx.inputs[5].shape.empty()) p.initial_h = ctx.inputs[5];
  const Binding in = ctx.inputs[0];
  const Binding y = ctx.outputs.size() > 0 ? ctx.outputs[0] : Binding{};
  const Binding y_h = ctx.outputs.size() > 1 ? ctx.outputs[1] : Binding{};
  const std::size_t state = ctx.state_offset;
  const std::size_t scratch = ctx.scratch_offset;
  // A step reads each weight once, W then R: memory-bound, and worth
  // fetching while the kernels before it compute (the blocks stay where
  // they are when p moves into the kernel).
  std::vector<kernels::WeightPrefetch::Range> streamed;
  for (const kernels::PackedMatrix* m : {&p.w, &p.r, &p.r_candidate}) {
    if (m->packed_bytes() > 0) streamed.push_back({m->packed(), m->packed_bytes()});
  }
  return make_kernel([p = std::move(p), in, y, y_h, state, scratch](float* arena) {
    const std::int64_t H = p.hidden;
    const std::int64_t BH = p.batch * H;
    float* h = p.stateful ? arena + state + 1 : arena + scratch;
    float* gx = arena + scratch + BH;
    float* gh = gx + 3 * H;
    float* rh = gh + 3 * H;
    float* gx_all = rh + H;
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
    const std::int64_t steps = p.seq * p.batch;
    if (steps > 1) {
      kernels::gemm(p.isa, steps, 3 * H, p.input, x, p.input, p.w_transposed.data(), 3 * H, gx_all, 3 * H, false);
    }
    for (std::int64_t t = 0; t < p.seq; ++t) {
      for (std::int64_t b = 0; b < p.batch; ++b) {
        const std::int64_t row = t * p.batch + b;
        const float* gxr = gx_all + row * 3 * H;
        if (steps == 1) {
          p.w.multiply(x + row * p.input, gx, false);
          gxr = gx;
        }
        gru_step(p, gxr, h + b * H, gh, rh);
      }
      if (!y.shape.empty()) std::memcpy(arena + y.offset + t * BH, h, sizeof(float) * BH);
    }
    if (!y_h.shape.empty()) std::memcpy(arena + y_h.offset, h, sizeof(float) * BH);
  }, std::move(streamed));
}

}  // namespace

// W, R and B are copied by the builder (packed, transposed, biases summed).
void register_gru(OpTable& table) {
  table.add({"GRU", infer_gru, pulse_gru, build_gru, gru_state, false, gru_scratch, 0b1110u});
}

}  // namespace orvena::nn::detail
