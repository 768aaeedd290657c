// Conv over one or two spatial axes, grouped, strided and dilated. Weights
// are constants. Ungrouped convolutions run with their output channels in
// the vector lanes (kernels/direct_conv.h); depthwise ones have a kernel of
// their own; the others run as matrix products (see ConvPath).
//
// The optimiser may give a Conv the Add and the Relu that follow it (see
// optimise.h): a fourth input, added to the result (a tensor of the output's
// shape), and the attribute nn.relu. They are applied on the way out.
#include <algorithm>
#include <limits>

#include "nn/detail/conv_geometry.h"
#include "nn/detail/kernel_util.h"
#include "nn/detail/ops.h"
#include "nn/detail/pulse_rules.h"
#include "nn/detail/shape_util.h"
#include "nn/kernels/direct_conv.h"
#include "nn/kernels/gemm.h"
#include "nn/kernels/shifted_conv.h"
#include "nn/kernels/winograd_conv.h"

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
  Binding residual;            // empty shape when none
  bool relu = false;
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
  if (ctx.inputs.size() > 3) p.residual = ctx.inputs[3];
  p.relu = ctx.node.int_attr("nn.relu", 0) != 0;
  return p;
}

// How a convolution runs. Depthwise ones directly, one plane at a time;
// ungrouped ones with column strides of 1 or 2 and enough work with the
// output channels in the vector lanes, over a zero-padded copy of the input
// when there is padding (kernels/direct_conv.h); other pointwise ones as
// matrix products; kernels one column wide (unit strides, no padding across) as
// shifted matrix products of whole rows; all others as shifted matrix
// products over a padded, phase-split copy of the input
// (kernels/shifted_conv.h).
enum class ConvPath { Depthwise, Direct, Pointwise, Column, Shifted };

// The ungrouped 3 × 3 convolutions with unit strides and a padding of one
// take Winograd's minimal filtering (2.25 times fewer products) where the
// processor has AVX-512, unless the input has too few channels for the
// transforms to pay.
bool winograd_suits(const ConvGeometry& g, std::int64_t channels) {
  const std::array<std::int64_t, 2> one{1, 1};
  return g.group == 1 && g.kernel == std::array<std::int64_t, 2>{3, 3} && g.stride == one && g.dilation == one &&
         g.pad_begin == one && g.pad_end == one && channels >= 16;
}

bool padded(const ConvGeometry& g) {
  return g.pad_begin != std::array<std::int64_t, 2>{0, 0} || g.pad_end != std::array<std::int64_t, 2>{0, 0};
}

// The direct kernel's output pass costs about as much per tile whatever the
// products: it pays for at least 16 output channels, and for at least 32
// products per output (input channels × taps) unless the image is large
// (the speaker network's first convolution has 9).
bool direct_suits(const ConvGeometry& g, std::int64_t cg, std::int64_t mg, std::int64_t positions) {
  return g.group == 1 && kernels::direct_conv_supports_stride(g.stride[1]) && mg >= 16 &&
         (cg * g.kernel[0] * g.kernel[1] >= 32 || positions >= 1024);
}

ConvPath path_of(const ConvGeometry& g, std::int64_t cg, std::int64_t mg, std::int64_t positions) {
  const bool unit_strides = g.stride == std::array<std::int64_t, 2>{1, 1};
  const bool unpadded_across = g.pad_begin[1] == 0 && g.pad_end[1] == 0;
  if (cg == 1 && mg == 1) return ConvPath::Depthwise;
  if (direct_suits(g, cg, mg, positions)) return ConvPath::Direct;
  if (g.kernel == std::array<std::int64_t, 2>{1, 1} && unit_strides && unpadded_across && g.pad_begin[0] == 0 &&
      g.pad_end[0] == 0) {
    return ConvPath::Pointwise;
  }
  if (g.kernel[1] == 1 && unit_strides && unpadded_across) return ConvPath::Column;
  return ConvPath::Shifted;
}

// The shifted path's copy of an image: zero padding added, then each plane
// split into stride_y × stride_x phase planes of hq × wq, phase (a, b)
// holding padded rows a + stride_y·i and columns b + stride_x·j. Tap
// (ky, kx) of output (oy, ox) then reads phase (ky·dy mod sy, kx·dx mod sx)
// at (oy + ky·dy / sy, ox + kx·dx / sx): a fixed shift of the output
// position oy·wq + ox. Columns ox ≥ the output width are computed and dropped.
struct ShiftedLayout {
  std::int64_t hq, wq;          // one phase plane
  std::int64_t channel_floats;  // all phase planes of one channel
  std::int64_t input_floats;    // every channel, with the tail the kernel reads past
  std::int64_t output_floats;   // m × oh × wq results before the valid columns are taken
  std::vector<std::int64_t> offsets;  // per tap
};

ShiftedLayout shifted_layout(const ConvGeometry& g, std::int64_t c, std::int64_t h, std::int64_t w, std::int64_t m,
                             std::int64_t oh) {
  const std::int64_t sy = g.stride[0], sx = g.stride[1];
  ShiftedLayout l;
  l.hq = (h + g.pad_begin[0] + g.pad_end[0] + sy - 1) / sy;
  l.wq = (w + g.pad_begin[1] + g.pad_end[1] + sx - 1) / sx;
  l.channel_floats = sy * sx * l.hq * l.wq;
  l.input_floats = c * l.channel_floats + l.wq + (g.kernel[1] - 1) * g.dilation[1] + kernels::kShiftedConvOverread;
  l.output_floats = m * oh * l.wq;
  for (std::int64_t ky = 0; ky < g.kernel[0]; ++ky) {
    for (std::int64_t kx = 0; kx < g.kernel[1]; ++kx) {
      const std::int64_t row = ky * g.dilation[0], col = kx * g.dilation[1];
      const std::int64_t phase = (row % sy) * sx + col % sx;
      l.offsets.push_back(phase * l.hq * l.wq + (row / sy) * l.wq + col / sx);
    }
  }
  return l;
}

kernels::DirectConvGeometry direct_geometry(const ConvGeometry& g, std::int64_t h, std::int64_t w, std::int64_t oh,
                                            std::int64_t ow) {
  kernels::DirectConvGeometry d;
  d.in_height = h + g.pad_begin[0] + g.pad_end[0];
  d.in_width = w + g.pad_begin[1] + g.pad_end[1];
  d.out_height = oh;
  d.out_width = ow;
  d.stride_y = g.stride[0];
  d.stride_x = g.stride[1];
  d.dilation_y = g.dilation[0];
  d.dilation_x = g.dilation[1];
  return d;
}

// Rounded up to whole 64-byte lines, so that what follows stays aligned.
std::size_t aligned_floats(std::size_t n) { return (n + 15) / 16 * 16; }

std::size_t conv_scratch(const Node& node, const std::vector<Binding>& inputs, const std::vector<Binding>& outputs) {
  const auto& xs = inputs[0].shape;
  const auto& ws = inputs[1].shape;
  const auto& os = outputs[0].shape;
  const std::int64_t group = node.int_attr("group", 1);
  auto g = geometry_of(node, Shape(xs.begin(), xs.end()), ws);
  if (!g) return 0;
  const std::int64_t h = xs.size() == 4 ? xs[2] : 1, oh = os.size() == 4 ? os[2] : 1;
  const ConvPath path = path_of(*g, ws[1], ws[0] / group, oh * os.back());
  if (path == ConvPath::Direct) {
    const kernels::DirectConvGeometry d = direct_geometry(*g, h, xs.back(), oh, os.back());
    const std::size_t copy = padded(*g) ? static_cast<std::size_t>(xs[1] * d.in_height * d.in_width) : 0;
    const std::int64_t taps = ws[2] * (ws.size() == 4 ? ws[3] : 1);
    std::size_t floats = aligned_floats(copy) + kernels::direct_conv_scratch_bound(ws[1], taps, d);
    if (winograd_suits(*g, xs[1])) floats = std::max(floats, kernels::winograd_conv_scratch(xs[1], h, xs.back()));
    return floats;
  }
  if (path != ConvPath::Shifted) return 0;
  const ShiftedLayout l = shifted_layout(*g, xs[1], xs.size() == 4 ? xs[2] : 1, xs.back(), ws[0], os.size() == 4 ? os[2] : 1);
  return static_cast<std::size_t>(l.input_floats + l.output_floats);
}

// Output columns ox whose input column ox·stride + shift lies in [0, width): [lo, hi).
std::pair<std::int64_t, std::int64_t> inside_columns(std::int64_t shift, std::int64_t stride, std::int64_t width,
                                                     std::int64_t out_width) {
  const std::int64_t lo = std::clamp<std::int64_t>(shift >= 0 ? 0 : (-shift + stride - 1) / stride, 0, out_width);
  const std::int64_t hi =
      std::clamp<std::int64_t>(width - shift > 0 ? (width - shift + stride - 1) / stride : 0, lo, out_width);
  return {lo, hi};
}

// A depthwise convolution's runs: per output row and tap whose input row is
// inside, the output columns whose input column is inside. The same for
// every channel, so worked out once.
struct DepthwiseRun {
  std::int64_t out_row, in_row, tap, shift, lo, hi;
};

std::vector<DepthwiseRun> depthwise_runs(const ConvParams& p) {
  const auto& g = p.g;
  std::vector<DepthwiseRun> runs;
  for (std::int64_t oy = 0; oy < p.oh; ++oy) {
    for (std::int64_t ky = 0; ky < g.kernel[0]; ++ky) {
      const std::int64_t iy = oy * g.stride[0] + ky * g.dilation[0] - g.pad_begin[0];
      if (iy < 0 || iy >= p.h) continue;
      for (std::int64_t kx = 0; kx < g.kernel[1]; ++kx) {
        const std::int64_t shift = kx * g.dilation[1] - g.pad_begin[1];
        const auto [lo, hi] = inside_columns(shift, g.stride[1], p.w, p.ow);
        if (lo < hi) runs.push_back({oy, iy, ky * g.kernel[1] + kx, shift, lo, hi});
      }
    }
  }
  return runs;
}

// One output channel of a depthwise convolution: the bias, then each run
// (no per-element bounds test).
template <int kStride>
void depthwise_plane(const ConvParams& p, const std::vector<DepthwiseRun>& runs, const float* x, const float* w,
                     float bias, float* y) noexcept {
  std::fill_n(y, p.oh * p.ow, bias);
  const std::int64_t stride = kStride > 0 ? kStride : p.g.stride[1];
  for (const DepthwiseRun& r : runs) {
    float* out = y + r.out_row * p.ow;
    const float* in = x + r.in_row * p.w + r.shift;
    const float weight = w[r.tap];
    for (std::int64_t ox = r.lo; ox < r.hi; ++ox) out[ox] += weight * in[ox * stride];
  }
}

Expected<std::unique_ptr<Kernel>> build_depthwise_conv(ConvParams p, const Binding& in, const Binding& out) {
  std::vector<DepthwiseRun> runs = depthwise_runs(p);
  // Unit and double column strides with the stride known to the compiler.
  const auto plane = p.g.stride[1] == 1   ? &depthwise_plane<1>
                     : p.g.stride[1] == 2 ? &depthwise_plane<2>
                                          : &depthwise_plane<0>;
  return make_kernel([p = std::move(p), runs = std::move(runs), plane, in, out](float* arena,
                                                                                  kernels::WeightPrefetch& prefetch) {
    const float* x = in.read(arena);
    float* y = arena + out.offset;
    const std::int64_t taps = p.g.kernel[0] * p.g.kernel[1];
    for (std::int64_t b = 0; b < p.n; ++b) {
      for (std::int64_t o = 0; o < p.m; ++o) {
        prefetch.step(static_cast<int>(runs.size()) * 4);
        plane(p, runs, x + (b * p.c + o) * p.h * p.w, p.weights + o * taps, p.bias.empty() ? 0.0f : p.bias[o],
              y + (b * p.m + o) * p.oh * p.ow);
      }
    }
  });
}

Expected<std::unique_ptr<Kernel>> build_pointwise_conv(ConvParams p, const Binding& in, const Binding& out,
                                                       std::int64_t group, std::int64_t cg, std::int64_t mg,
                                                       kernels::Isa isa) {
  return make_kernel([p = std::move(p), in, out, group, cg, mg, isa](float* arena) {
    const float* x = in.read(arena);
    float* y = arena + out.offset;
    const std::int64_t plane = p.oh * p.ow;
    for (std::int64_t b = 0; b < p.n; ++b) {
      float* yb = y + b * p.m * plane;
      for (std::int64_t o = 0; o < p.m; ++o) std::fill_n(yb + o * plane, plane, p.bias.empty() ? 0.0f : p.bias[o]);
      for (std::int64_t gi = 0; gi < group; ++gi) {
        kernels::gemm(isa, mg, plane, cg, p.weights + gi * mg * cg, cg, x + (b * p.c + gi * cg) * plane, plane,
                      yb + gi * mg * plane, plane, true);
      }
    }
  });
}

// A kernel one column wide with unit strides: output row oy takes input rows
// oy + ky·dilation − pad, whole, so each tap is one matrix product of the
// tap's weights [mg × cg] with the input rows shifted by the tap, added into
// the output.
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

// Writes one image's padded, phase-split copy (see ShiftedLayout) in order.
void fill_phases(const ConvParams& p, const ShiftedLayout& l, const float* x, float* dst) noexcept {
  const std::int64_t sy = p.g.stride[0], sx = p.g.stride[1];
  const std::int64_t top = p.g.pad_begin[0], left = p.g.pad_begin[1];
  for (std::int64_t ch = 0; ch < p.c; ++ch) {
    const float* plane = x + ch * p.h * p.w;
    for (std::int64_t a = 0; a < sy; ++a) {
      for (std::int64_t b = 0; b < sx; ++b) {
        const auto [lo, hi] = inside_columns(b - left, sx, p.w, l.wq);
        for (std::int64_t i = 0; i < l.hq; ++i, dst += l.wq) {
          const std::int64_t iy = a + sy * i - top;
          if (iy < 0 || iy >= p.h) {
            std::fill_n(dst, l.wq, 0.0f);
            continue;
          }
          const float* row = plane + iy * p.w;
          const std::int64_t shift = b - left;  // input column of phase column j: j·sx + shift
          std::fill(dst, dst + lo, 0.0f);
          if (sx == 1) {
            std::copy(row + lo + shift, row + hi + shift, dst + lo);
          } else {
            for (std::int64_t j = lo; j < hi; ++j) dst[j] = row[j * sx + shift];
          }
          std::fill(dst + hi, dst + l.wq, 0.0f);
        }
      }
    }
  }
}

Expected<std::unique_ptr<Kernel>> build_shifted_conv(ConvParams p, const Binding& in, const Binding& out,
                                                     std::size_t scratch, std::int64_t group, std::int64_t cg,
                                                     std::int64_t mg, kernels::Isa isa) {
  ShiftedLayout l = shifted_layout(p.g, p.c, p.h, p.w, p.m, p.oh);
  const std::int64_t taps = p.g.kernel[0] * p.g.kernel[1];
  std::vector<kernels::ShiftedConvWeights> weights;
  for (std::int64_t gi = 0; gi < group; ++gi) weights.emplace_back(p.weights + gi * mg * cg * taps, mg, cg, taps, isa);
  return make_kernel([p = std::move(p), weights = std::move(weights), l = std::move(l), in, out, scratch, group, cg,
                      mg](float* arena, kernels::WeightPrefetch& prefetch) {
    const float* x = in.read(arena);
    float* y = arena + out.offset;
    float* copy = arena + scratch;
    float* results = copy + l.input_floats;
    const std::int64_t n = p.oh * l.wq;
    for (std::int64_t b = 0; b < p.n; ++b) {
      fill_phases(p, l, x + b * p.c * p.h * p.w, copy);
      std::fill(copy + p.c * l.channel_floats, copy + l.input_floats, 0.0f);
      for (std::int64_t gi = 0; gi < group; ++gi) {
        kernels::shifted_conv(weights[gi], l.offsets.data(), copy + gi * cg * l.channel_floats, l.channel_floats, n,
                              results + gi * mg * n, n, p.bias.empty() ? nullptr : p.bias.data() + gi * mg, &prefetch);
      }
      float* yb = y + b * p.m * p.oh * p.ow;
      for (std::int64_t row = 0; row < p.m * p.oh; ++row) std::copy_n(results + row * l.wq, p.ow, yb + row * p.ow);
    }
  });
}

// Copies one image into `dst` with the geometry's zero padding around each plane.
void pad_planes(const ConvParams& p, const kernels::DirectConvGeometry& d, const float* x, float* dst) noexcept {
  const std::int64_t top = p.g.pad_begin[0], left = p.g.pad_begin[1];
  for (std::int64_t ch = 0; ch < p.c; ++ch) {
    const float* plane = x + ch * p.h * p.w;
    for (std::int64_t row = 0; row < d.in_height; ++row, dst += d.in_width) {
      const std::int64_t iy = row - top;
      if (iy < 0 || iy >= p.h) {
        std::fill_n(dst, d.in_width, 0.0f);
        continue;
      }
      std::fill_n(dst, left, 0.0f);
      std::copy_n(plane + iy * p.w, p.w, dst + left);
      std::fill(dst + left + p.w, dst + d.in_width, 0.0f);
    }
  }
}

Expected<std::unique_ptr<Kernel>> build_direct_conv(ConvParams p, const Binding& in, const Binding& out,
                                                    std::size_t scratch, kernels::Isa isa) {
  const kernels::DirectConvGeometry d = direct_geometry(p.g, p.h, p.w, p.oh, p.ow);
  kernels::DirectConvWeights weights(p.weights, p.m, p.c, p.g.kernel[0], p.g.kernel[1], isa);
  const std::size_t copy = padded(p.g) ? aligned_floats(static_cast<std::size_t>(p.c * d.in_height * d.in_width)) : 0;
  return make_kernel([p = std::move(p), weights = std::move(weights), d, in, out, scratch, copy](
                         float* arena, kernels::WeightPrefetch& prefetch) {
    const float* x = in.read(arena);
    float* y = arena + out.offset;
    const float* residual = p.residual.shape.empty() ? nullptr : p.residual.read(arena);
    const std::int64_t image = p.m * p.oh * p.ow;
    for (std::int64_t b = 0; b < p.n; ++b) {
      const float* xb = x + b * p.c * p.h * p.w;
      if (copy) {
        pad_planes(p, d, xb, arena + scratch);
        xb = arena + scratch;
      }
      const kernels::DirectConvEpilogue e{p.bias.empty() ? nullptr : p.bias.data(),
                                          residual ? residual + b * image : nullptr, p.relu};
      kernels::direct_conv(weights, d, xb, y + b * image, e, arena + scratch + copy, &prefetch);
    }
  });
}

Expected<std::unique_ptr<Kernel>> build_winograd_conv(ConvParams p, const Binding& in, const Binding& out,
                                                      std::size_t scratch) {
  kernels::WinogradWeights weights(p.weights, p.m, p.c);
  return make_kernel([p = std::move(p), weights = std::move(weights), in, out, scratch](float* arena) {
    const float* x = in.read(arena);
    float* y = arena + out.offset;
    const float* residual = p.residual.shape.empty() ? nullptr : p.residual.read(arena);
    const std::int64_t image = p.m * p.oh * p.ow;
    for (std::int64_t b = 0; b < p.n; ++b) {
      const kernels::DirectConvEpilogue e{p.bias.empty() ? nullptr : p.bias.data(),
                                          residual ? residual + b * image : nullptr, p.relu};
      kernels::winograd_conv(weights, p.h, p.w, x + b * p.c * p.h * p.w, y + b * image, e, arena + scratch);
    }
  });
}

// The other paths apply the residual and the ReLU in a pass of their own.
Expected<std::unique_ptr<Kernel>> with_epilogue(Expected<std::unique_ptr<Kernel>> kernel, const ConvParams& p,
                                                const Binding& out) {
  if (!kernel || (p.residual.shape.empty() && !p.relu)) return kernel;
  return make_kernel([inner = std::move(*kernel), residual = p.residual, relu = p.relu, out](
                         float* arena, kernels::WeightPrefetch& prefetch) {
    inner->run_rt(arena, prefetch);
    float* y = arena + out.offset;
    const std::int64_t n = out.count();
    if (!residual.shape.empty()) {
      const float* r = residual.read(arena);
      for (std::int64_t i = 0; i < n; ++i) y[i] += r[i];
    }
    if (relu) {
      for (std::int64_t i = 0; i < n; ++i) y[i] = std::max(y[i], 0.0f);
    }
  });
}

Expected<std::unique_ptr<Kernel>> build_conv(BuildContext& ctx) {
  auto params = conv_params(ctx);
  if (!params) return std::move(params).error();
  const std::int64_t group = params->g.group;
  const std::int64_t cg = params->c / group;
  const std::int64_t mg = params->m / group;
  const Binding out = ctx.outputs[0];
  switch (path_of(params->g, cg, mg, params->oh * params->ow)) {
    case ConvPath::Direct:
      if (ctx.isa == kernels::Isa::Avx512 && winograd_suits(params->g, params->c)) {
        return build_winograd_conv(std::move(*params), ctx.inputs[0], out, ctx.scratch_offset);
      }
      return build_direct_conv(std::move(*params), ctx.inputs[0], out, ctx.scratch_offset, ctx.isa);
    case ConvPath::Depthwise: {
      const ConvParams& p = *params;
      return with_epilogue(build_depthwise_conv(p, ctx.inputs[0], out), p, out);
    }
    case ConvPath::Pointwise: {
      const ConvParams& p = *params;
      return with_epilogue(build_pointwise_conv(p, ctx.inputs[0], out, group, cg, mg, ctx.isa), p, out);
    }
    case ConvPath::Column: {
      const ConvParams& p = *params;
      return with_epilogue(build_column_conv(p, ctx.inputs[0], out, group, cg, mg, ctx.isa), p, out);
    }
    case ConvPath::Shifted:
      break;
  }
  const ConvParams& p = *params;
  return with_epilogue(build_shifted_conv(p, ctx.inputs[0], out, ctx.scratch_offset, group, cg, mg, ctx.isa), p,
                       out);
}

}  // namespace

void register_conv(OpTable& table) {
  table.add({"Conv", infer_conv, pulse_conv, build_conv, nullptr, false, conv_scratch});
}

}  // namespace orvena::nn::detail
