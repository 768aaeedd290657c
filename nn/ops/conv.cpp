// Conv over one or two spatial axes, grouped, strided and dilated. Weights
// are constants. Depthwise and pointwise convolutions have direct kernels;
// the rest goes through im2col and GEMM.
#include <algorithm>
#include <cstring>
#include <limits>

#include "nn/detail/conv_geometry.h"
#include "nn/detail/kernel_util.h"
#include "nn/detail/ops.h"
#include "nn/detail/pulse_rules.h"
#include "nn/detail/shape_util.h"
#include "nn/kernels/gemm.h"

namespace orvena::nn::detail {
namespace {

Expected<ConvGeometry> geometry_of(const Node& node, const Shape& x, const std::vector<std::int64_t>& w) {
  std::vector<Dim> spatial(x.begin() + 2, x.end());
  return read_geometry(node, std::vector<std::int64_t>(w.begin() + 2, w.end()), spatial, false);
}

Status infer_conv(InferContext& ctx) {
  const Value& x = ctx.input(0);
  const Constant* w = ctx.constant(1);
  if (!w || w->type != DType::F32) return ctx.error("weights must be constant f32");
  if (x.shape.size() != w->shape.size() || x.shape.size() < 3) return ctx.error("input and weights differ in rank");
  if (ctx.has_input(2) && !ctx.constant(2)) return ctx.error("the bias must be constant");
  auto g = geometry_of(ctx.node, x.shape, w->shape);
  if (!g) return ctx.error(g.error().message());
  const Dim channels = x.shape[1];
  if (channels.is_symbolic() || channels.value() != w->shape[1] * g->group || w->shape[0] % g->group != 0) {
    return ctx.error("channels do not match the weights and group");
  }
  if (ctx.has_input(2) && ctx.constant(2)->element_count() != w->shape[0]) return ctx.error("bias size differs from the output channels");
  Shape out{x.shape[0], Dim(w->shape[0])};
  const std::size_t off = 4 - x.shape.size();
  for (std::size_t i = 2; i < x.shape.size(); ++i) {
    const std::size_t a = i - 2 + off;
    const Dim d = conv_output_dim(x.shape[i], g->kernel[a], g->stride[a], g->dilation[a], g->pad_begin[a], g->pad_end[a]);
    if (x.shape[i].is_symbolic() && g->stride[a] != 1) return ctx.error("a stride along the symbolic axis");
    out.push_back(d);
  }
  ctx.set_output(0, DType::F32, out);
  return {};
}

Status pulse_conv(PulseContext& ctx) {
  const Value& x = ctx.input(0);
  const Value& w = ctx.input(1);
  Node& node = ctx.node;
  if (x.time_axis < 2) return ctx.error("the time axis is not a spatial axis");
  auto g = geometry_of(node, x.shape, w.constant->shape);
  if (!g) return ctx.error(g.error().message());
  const std::size_t a = static_cast<std::size_t>(x.time_axis) - 2 + (4 - x.shape.size());
  if (g->stride[a] != 1) return ctx.error("a stride along time");
  const std::int64_t frames = (g->kernel[a] - 1) * g->dilation[a] + 1;
  const std::int64_t pad = g->pad_begin[a];
  if (frames == 1) {
    if (pad != 0 || g->pad_end[a] != 0) return ctx.error("time padding around a kernel of one frame");
    ctx.output(0).time_axis = x.time_axis;
    ctx.output(0).delay = std::max<std::int64_t>(x.delay, 0);
    return {};
  }
  // The window keeps frames − 1 past frames, starting as zeros: they stand for
  // the frames before the stream (zero padding) or for a front pad's zeros.
  const std::int64_t needed = std::max(pad - (frames - 1), -x.leading_zeros);
  if (x.delay < needed) {
    ctx.min_input_delay[0] = needed;
    return {};
  }
  ctx.min_input_delay[0] = std::numeric_limits<std::int64_t>::min();
  // Adding a value may move the graph's values: keep what is needed of x.
  const int time_axis = x.time_axis;
  const std::int64_t delay = x.delay;
  const std::int64_t leading_zeros = x.leading_zeros;
  const std::size_t n = x.shape.size() - 2;
  Node window;
  window.name = node.name + ".window";
  window.op = "nn.Window";
  const int window_out = ctx.graph.add_value(ctx.graph.unique_name(node.name + ".window"));
  window.inputs = {node.inputs[0]};
  window.outputs = {window_out};
  window.set_int("axis", time_axis);
  window.set_int("frames", frames);
  window.set_int("zero_steps", std::max<std::int64_t>(delay + leading_zeros, 0));
  Value& wv = ctx.graph.values[window_out];
  wv.time_axis = time_axis;
  wv.delay = delay;
  ctx.insert_before.push_back(std::move(window));
  node.inputs[0] = window_out;
  auto pads = node.ints_attr("pads").value_or(std::vector<std::int64_t>(2 * n, 0));
  const std::size_t t = static_cast<std::size_t>(time_axis) - 2;
  pads[t] = 0;
  pads[t + n] = 0;
  node.set_ints("pads", pads);
  Value& out = ctx.output(0);
  out.time_axis = time_axis;
  out.delay = delay + (frames - 1) - pad;
  return {};
}

struct ConvParams {
  std::int64_t n, c, h, w, m, oh, ow;
  ConvGeometry g;
  const float* weights;        // [m, c/group, kh, kw], owned by the plan
  std::vector<float> bias;     // m or empty
};

Expected<ConvParams> conv_params(const BuildContext& ctx) {
  const auto& xs = ctx.inputs[0].shape;
  const auto& ws = ctx.inputs[1].shape;
  const auto& os = ctx.outputs[0].shape;
  Shape xdims(xs.begin(), xs.end());
  auto g = geometry_of(ctx.node, xdims, ws);
  if (!g) return std::move(g).error();
  ConvParams p;
  p.g = *g;
  p.n = xs[0];
  p.c = xs[1];
  p.h = xs.size() == 4 ? xs[2] : 1;
  p.w = xs.back();
  p.m = ws[0];
  p.oh = os.size() == 4 ? os[2] : 1;
  p.ow = os.back();
  p.weights = ctx.inputs[1].constant;
  if (ctx.constants.size() > 2 && ctx.constants[2]) p.bias = ctx.constants[2]->f32;
  return p;
}

std::int64_t chunk_columns(std::int64_t k, std::int64_t plane);

std::size_t conv_scratch(const Node& node, const std::vector<Binding>& inputs, const std::vector<Binding>& outputs) {
  const auto& ws = inputs[1].shape;
  const auto& os = outputs[0].shape;
  const std::int64_t group = node.int_attr("group", 1);
  const std::int64_t cg = ws[1];
  if (cg == 1 && ws[0] == group) return 0;  // depthwise: direct
  std::int64_t k = cg;
  for (std::size_t i = 2; i < ws.size(); ++i) k *= ws[i];
  std::int64_t spatial = 1;
  for (std::size_t i = 2; i < os.size(); ++i) spatial *= os[i];
  return static_cast<std::size_t>(k * chunk_columns(k, spatial));
}

void add_bias(float* y, const std::vector<float>& bias, std::int64_t m, std::int64_t plane) noexcept {
  if (bias.empty()) return;
  for (std::int64_t o = 0; o < m; ++o) {
    const float b = bias[o];
    float* row = y + o * plane;
    for (std::int64_t i = 0; i < plane; ++i) row[i] += b;
  }
}

// Output columns ox whose input column ox·stride + shift lies in [0, width): [lo, hi).
std::pair<std::int64_t, std::int64_t> inside_columns(std::int64_t shift, std::int64_t stride, std::int64_t width,
                                                     std::int64_t out_width) {
  const std::int64_t lo = std::clamp<std::int64_t>(shift >= 0 ? 0 : (-shift + stride - 1) / stride, 0, out_width);
  const std::int64_t hi =
      std::clamp<std::int64_t>(width - shift > 0 ? (width - shift + stride - 1) / stride : 0, lo, out_width);
  return {lo, hi};
}

// One output channel of a depthwise convolution: per output row and tap, one
// run over the columns whose input is inside (no per-element bounds test).
void depthwise_plane(const ConvParams& p, const float* x, const float* w, float bias, float* y) noexcept {
  const auto& g = p.g;
  std::fill_n(y, p.oh * p.ow, bias);
  for (std::int64_t oy = 0; oy < p.oh; ++oy) {
    float* out = y + oy * p.ow;
    for (std::int64_t ky = 0; ky < g.kernel[0]; ++ky) {
      const std::int64_t iy = oy * g.stride[0] + ky * g.dilation[0] - g.pad_begin[0];
      if (iy < 0 || iy >= p.h) continue;
      const float* in = x + iy * p.w;
      for (std::int64_t kx = 0; kx < g.kernel[1]; ++kx) {
        const float weight = w[ky * g.kernel[1] + kx];
        const std::int64_t shift = kx * g.dilation[1] - g.pad_begin[1];
        const auto [lo, hi] = inside_columns(shift, g.stride[1], p.w, p.ow);
        if (g.stride[1] == 1) {
          for (std::int64_t ox = lo; ox < hi; ++ox) out[ox] += weight * in[ox + shift];
        } else {
          for (std::int64_t ox = lo; ox < hi; ++ox) out[ox] += weight * in[ox * g.stride[1] + shift];
        }
      }
    }
  }
}

// Columns [cg·kh·kw, count] of output positions [first, first + count) of
// one group of one image.
void im2col(const ConvParams& p, std::int64_t cg, const float* x, std::int64_t first, std::int64_t count,
            float* col) noexcept {
  const auto& g = p.g;
  const std::int64_t s = g.stride[1];
  for (std::int64_t ch = 0; ch < cg; ++ch) {
    for (std::int64_t ky = 0; ky < g.kernel[0]; ++ky) {
      for (std::int64_t kx = 0; kx < g.kernel[1]; ++kx) {
        float* row = col + ((ch * g.kernel[0] + ky) * g.kernel[1] + kx) * count;
        const std::int64_t shift = kx * g.dilation[1] - g.pad_begin[1];
        const auto [lo, hi] = inside_columns(shift, s, p.w, p.ow);
        std::int64_t pos = first;
        const std::int64_t end = first + count;
        while (pos < end) {
          const std::int64_t oy = pos / p.ow;
          const std::int64_t ox0 = pos - oy * p.ow;
          const std::int64_t ox1 = std::min(p.ow, ox0 + (end - pos));
          float* out = row + (pos - first) - ox0;  // indexed by ox
          const std::int64_t iy = oy * g.stride[0] + ky * g.dilation[0] - g.pad_begin[0];
          if (iy < 0 || iy >= p.h) {
            std::fill(out + ox0, out + ox1, 0.0f);
          } else {
            const float* in = x + (ch * p.h + iy) * p.w;
            const std::int64_t a = std::clamp(lo, ox0, ox1), b = std::clamp(hi, ox0, ox1);
            std::fill(out + ox0, out + a, 0.0f);
            if (s == 1) {
              std::copy(in + a + shift, in + b + shift, out + a);
            } else {
              for (std::int64_t ox = a; ox < b; ++ox) out[ox] = in[ox * s + shift];
            }
            std::fill(out + b, out + ox1, 0.0f);
          }
          pos += ox1 - ox0;
        }
      }
    }
  }
}

// Output positions per im2col chunk: the columns of one chunk stay in the
// core's cache between im2col and the GEMM that reads them.
std::int64_t chunk_columns(std::int64_t k, std::int64_t plane) {
  const std::int64_t fit = std::max<std::int64_t>(64, (std::int64_t{2048} * 1024 / 4) / std::max<std::int64_t>(k, 1));
  return std::min(plane, fit / 16 * 16);
}

// A kernel one column wide with unit strides: output row oy takes input rows
// oy + ky·dilation − pad, whole, so each tap is one matrix product of the
// tap's weights [mg × cg] with the input rows shifted by the tap, added into
// the output. No im2col.
Expected<std::unique_ptr<Kernel>> build_column_conv(ConvParams p, const Binding& in, const Binding& out,
                                                    std::int64_t group, std::int64_t cg, std::int64_t mg,
                                                    kernels::Isa isa) {
  const std::int64_t taps = p.g.kernel[0];
  // Weights [m, cg, taps, 1] → per group and tap [mg, cg].
  std::vector<float> tap_weights(static_cast<std::size_t>(p.m * cg * taps));
  for (std::int64_t gi = 0; gi < group; ++gi) {
    for (std::int64_t t = 0; t < taps; ++t) {
      for (std::int64_t o = 0; o < mg; ++o) {
        for (std::int64_t c = 0; c < cg; ++c) {
          tap_weights[((gi * taps + t) * mg + o) * cg + c] = p.weights[((gi * mg + o) * cg + c) * taps + t];
        }
      }
    }
  }
  return make_kernel([p = std::move(p), tap_weights = std::move(tap_weights), in, out, group, cg, mg, taps,
                      isa](float* arena) {
    const float* x = in.read(arena);
    float* y = arena + out.offset;
    const std::int64_t plane = p.oh * p.ow;
    for (std::int64_t b = 0; b < p.n; ++b) {
      float* yb = y + b * p.m * plane;
      for (std::int64_t o = 0; o < p.m; ++o) std::fill_n(yb + o * plane, plane, p.bias.empty() ? 0.0f : p.bias[o]);
      for (std::int64_t gi = 0; gi < group; ++gi) {
        const float* xg = x + (b * p.c + gi * cg) * p.h * p.w;
        float* yg = yb + gi * mg * plane;
        for (std::int64_t t = 0; t < taps; ++t) {
          const std::int64_t shift = t * p.g.dilation[0] - p.g.pad_begin[0];
          const std::int64_t first = std::max<std::int64_t>(0, -shift);
          const std::int64_t last = std::min(p.oh, p.h - shift);
          if (first >= last) continue;
          kernels::gemm(isa, mg, (last - first) * p.w, cg, tap_weights.data() + (gi * taps + t) * mg * cg, cg,
                        xg + (first + shift) * p.w, p.h * p.w, yg + first * p.ow, plane, true);
        }
      }
    }
  });
}

Expected<std::unique_ptr<Kernel>> build_conv(BuildContext& ctx) {
  auto params = conv_params(ctx);
  if (!params) return std::move(params).error();
  const Binding in = ctx.inputs[0];
  const Binding out = ctx.outputs[0];
  const std::size_t scratch = ctx.scratch_offset;
  const std::int64_t group = params->g.group;
  const std::int64_t cg = params->c / group;
  const std::int64_t mg = params->m / group;
  const bool depthwise = cg == 1 && mg == 1;
  const auto& g = params->g;
  const bool pointwise = g.kernel[0] == 1 && g.kernel[1] == 1 && g.stride[0] == 1 && g.stride[1] == 1 &&
                         g.pad_begin == std::array<std::int64_t, 2>{0, 0} && g.pad_end == std::array<std::int64_t, 2>{0, 0};
  if (depthwise) {
    return make_kernel([p = std::move(*params), in, out](float* arena) {
      const float* x = in.read(arena);
      float* y = arena + out.offset;
      const std::int64_t taps = p.g.kernel[0] * p.g.kernel[1];
      for (std::int64_t b = 0; b < p.n; ++b) {
        for (std::int64_t o = 0; o < p.m; ++o) {
          depthwise_plane(p, x + (b * p.c + o) * p.h * p.w, p.weights + o * taps,
                          p.bias.empty() ? 0.0f : p.bias[o], y + (b * p.m + o) * p.oh * p.ow);
        }
      }
    });
  }
  const std::int64_t k = cg * g.kernel[0] * g.kernel[1];
  const std::int64_t plane = params->oh * params->ow;
  const std::int64_t chunk = chunk_columns(k, plane);
  const bool one_column = !pointwise && g.kernel[1] == 1 && g.stride[0] == 1 && g.stride[1] == 1 &&
                          g.pad_begin[1] == 0 && g.pad_end[1] == 0;
  if (one_column) return build_column_conv(std::move(*params), in, out, group, cg, mg, ctx.isa);
  const kernels::Isa isa = ctx.isa;
  return make_kernel([p = std::move(*params), in, out, scratch, group, cg, mg, pointwise, k, plane, chunk, isa](float* arena) {
    const float* x = in.read(arena);
    float* y = arena + out.offset;
    float* col = arena + scratch;
    for (std::int64_t b = 0; b < p.n; ++b) {
      for (std::int64_t gi = 0; gi < group; ++gi) {
        const float* xg = x + (b * p.c + gi * cg) * p.h * p.w;
        float* yg = y + (b * p.m + gi * mg) * plane;
        const float* wg = p.weights + gi * mg * k;
        if (pointwise) {
          kernels::gemm(isa, mg, plane, k, wg, k, xg, plane, yg, plane, false);
          continue;
        }
        for (std::int64_t first = 0; first < plane; first += chunk) {
          const std::int64_t count = std::min(chunk, plane - first);
          im2col(p, cg, xg, first, count, col);
          kernels::gemm(isa, mg, count, k, wg, k, col, count, yg + first, plane, false);
        }
      }
      add_bias(y + b * p.m * plane, p.bias, p.m, plane);
    }
  });
}

}  // namespace

void register_conv(OpTable& table) {
  table.add({"Conv", infer_conv, pulse_conv, build_conv, nullptr, false, conv_scratch});
}

}  // namespace orvena::nn::detail
