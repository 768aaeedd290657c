// ConvTranspose over one or two spatial axes: GEMM into columns, then
// scatter-add (col2im); depthwise ones (one input and one output channel
// per group) straight into the output. Streams only when its time kernel is
// one frame.
#include <algorithm>

#include "nn/detail/conv_geometry.h"
#include "nn/detail/kernel_util.h"
#include "nn/detail/ops.h"
#include "nn/detail/pulse_rules.h"
#include "nn/detail/shape_util.h"
#include "nn/kernels/gemm.h"

namespace orvena::nn::detail {
namespace {

// Both spatial axes have a slot, height in 0 and width in 1. With a single spatial axis it is slot
// 1 that describes it, and the output padding of slot 0 stays 0.
struct TransposedGeometry {
  ConvGeometry g;
  std::array<std::int64_t, 2> output_padding{0, 0};
};

// Shared by shape inference, the streaming rule and the build, so that they read the attributes
// alike. The first two dimensions of x and w are channels and batch, and the rest are spatial.
Expected<TransposedGeometry> geometry_of(const Node& node, const Shape& x, const std::vector<std::int64_t>& w) {
  std::vector<Dim> spatial(x.begin() + 2, x.end());
  auto g = read_geometry(node, std::vector<std::int64_t>(w.begin() + 2, w.end()), spatial, true);
  if (!g) return std::move(g).error();
  TransposedGeometry t{*g};
  const std::size_t n = spatial.size();
  auto op = node.ints_attr("output_padding").value_or(std::vector<std::int64_t>(n, 0));
  if (op.size() != n) return Error("output_padding does not match the rank");
  // Aligns the values to the right: with one spatial axis (n = 1) entry 0 goes to slot 1, with two
  // they keep their places.
  for (std::size_t i = 0; i < n; ++i) t.output_padding[i + 2 - n] = op[i];
  // Output sizes are worked out from the pads alone, so a node that states its output size
  // directly is refused rather than misread.
  if (node.ints_attr("output_shape")) return Error("the output_shape attribute is not supported");
  return t;
}

// Requires constant weights and bias because the build step copies them into the kernel, then
// derives the output shape axis by axis.
Status infer_conv_transpose(InferContext& ctx) {
  const Value& x = ctx.input(0);
  const Constant* w = ctx.constant(1);
  if (!w || w->type != DType::F32) return ctx.error("weights must be constant f32");
  if (x.shape.size() != w->shape.size() || x.shape.size() < 3) return ctx.error("input and weights differ in rank");
  if (ctx.has_input(2) && !ctx.constant(2)) return ctx.error("the bias must be constant");
  auto t = geometry_of(ctx.node, x.shape, w->shape);
  if (!t) return ctx.error(t.error().message());
  const auto& g = t->g;
  // The first weight dimension counts input channels over all groups, the second counts output
  // channels per group; hence the product with group in the output shape.
  if (x.shape[1].is_symbolic() || x.shape[1].value() != w->shape[0] || w->shape[0] % g.group != 0) {
    return ctx.error("channels do not match the weights");
  }
  Shape out{x.shape[0], Dim(w->shape[1] * g.group)};
  // Turns a tensor axis into a geometry slot: axis 2 is slot 1 for a rank of 3 and slot 0 for a
  // rank of 4.
  const std::size_t off = 4 - x.shape.size();
  for (std::size_t i = 2; i < x.shape.size(); ++i) {
    const std::size_t a = i - 2 + off;
    const Dim in = x.shape[i];
    // With stride and kernel both 1 the size formula below shrinks to the input size plus a
    // constant, which a symbolic dimension can carry. Other strides or kernels are refused.
    if (in.is_symbolic()) {
      if (g.stride[a] != 1 || g.kernel[a] != 1) return ctx.error("a kernel or stride along the symbolic axis");
      out.push_back(in + Dim(t->output_padding[a] - g.pad_begin[a] - g.pad_end[a]));
      continue;
    }
    // An input of 4 with stride 2, kernel 3, dilation 1, pads 1 and 0 and output padding 1 gives 2
    // · 3 + 1 + 2 + 1 - 1 = 9.
    const std::int64_t d = g.stride[a] * (in.value() - 1) + t->output_padding[a] + (g.kernel[a] - 1) * g.dilation[a] + 1 -
                           g.pad_begin[a] - g.pad_end[a];
    if (d < 0) return ctx.error("negative output size");
    out.push_back(Dim(d));
  }
  ctx.set_output(0, DType::F32, out);
  return {};
}

// A time kernel of one frame at stride 1 makes each output frame depend on the input frame at the
// same place, so no state is carried between pulses. Padding along time would add or remove frames
// and is refused too.
Status pulse_conv_transpose(PulseContext& ctx) {
  const Value& x = ctx.input(0);
  if (x.time_axis < 2) return ctx.error("the time axis is not a spatial axis");
  auto t = geometry_of(ctx.node, x.shape, ctx.input(1).constant->shape);
  const std::size_t a = static_cast<std::size_t>(x.time_axis) - 2 + (4 - x.shape.size());
  if (t->g.kernel[a] != 1 || t->g.stride[a] != 1 || t->g.pad_begin[a] != 0 || t->g.pad_end[a] != 0 ||
      t->output_padding[a] != 0) {
    return ctx.error("a kernel, stride or padding along time");
  }
  return pulse_same_axis(ctx);
}

// Room for one group's GEMM result: a row per output channel and tap, a column per input position.
// It must match the product's size in the build below. Groups and batches take turns in the same
// buffer.
std::size_t conv_transpose_scratch(const Node&, const std::vector<Binding>& inputs, const std::vector<Binding>&) {
  const auto& xs = inputs[0].shape;
  const auto& ws = inputs[1].shape;
  std::int64_t cols = ws[1];
  for (std::size_t i = 2; i < ws.size(); ++i) cols *= ws[i];
  std::int64_t plane = 1;
  for (std::size_t i = 2; i < xs.size(); ++i) plane *= xs[i];
  return static_cast<std::size_t>(cols * plane);
}

Expected<std::unique_ptr<Kernel>> build_conv_transpose(BuildContext& ctx) {
  const auto& xs = ctx.inputs[0].shape;
  const auto& ws = ctx.inputs[1].shape;
  const auto& os = ctx.outputs[0].shape;
  auto t = geometry_of(ctx.node, Shape(xs.begin(), xs.end()), ws);
  if (!t) return std::move(t).error();
  struct Params {
    ConvGeometry g;
    std::int64_t n, c, h, w, m, oh, ow, cg, mg;
    std::vector<float> weights_t;  // per group [mg·kh·kw, cg]
    std::vector<float> bias;
  } p;
  p.g = t->g;
  p.n = xs[0];
  p.c = xs[1];
  // One spatial axis is handled as a plane with a single row, so the loops below need just the
  // two-axis form.
  p.h = xs.size() == 4 ? xs[2] : 1;
  p.w = xs.back();
  p.oh = os.size() == 4 ? os[2] : 1;
  p.ow = os.back();
  p.cg = p.c / p.g.group;
  p.mg = ws[1];
  p.m = p.mg * p.g.group;
  const std::int64_t taps = p.g.kernel[0] * p.g.kernel[1];
  const float* w = ctx.constants[1]->f32.data();
  // Turns each group's weights from [cg, mg · taps] into [mg · taps, cg], the left side of the
  // GEMM. With one channel in and out per group, this copies them unchanged.
  p.weights_t.resize(static_cast<std::size_t>(p.c * p.mg * taps));
  for (std::int64_t gi = 0; gi < p.g.group; ++gi) {
    float* dst = p.weights_t.data() + gi * p.mg * taps * p.cg;
    for (std::int64_t ci = 0; ci < p.cg; ++ci) {
      for (std::int64_t r = 0; r < p.mg * taps; ++r) dst[r * p.cg + ci] = w[(gi * p.cg + ci) * p.mg * taps + r];
    }
  }
  // An empty vector stands for no bias, and the kernels then start from zero.
  if (ctx.constants.size() > 2 && ctx.constants[2]) p.bias = ctx.constants[2]->f32;
  const Binding in = ctx.inputs[0];
  const Binding out = ctx.outputs[0];
  if (p.cg == 1 && p.mg == 1) {
    // Per input row and tap, the input columns whose output column is
    // inside: the same for every channel.
    struct Run {
      std::int64_t in_row, out_row, tap, lo, hi, shift;  // output column = input column · stride + shift
    };
    std::vector<Run> runs;
    for (std::int64_t iy = 0; iy < p.h; ++iy) {
      for (std::int64_t ky = 0; ky < p.g.kernel[0]; ++ky) {
        const std::int64_t oy = iy * p.g.stride[0] + ky * p.g.dilation[0] - p.g.pad_begin[0];
        if (oy < 0 || oy >= p.oh) continue;
        for (std::int64_t kx = 0; kx < p.g.kernel[1]; ++kx) {
          const std::int64_t shift = kx * p.g.dilation[1] - p.g.pad_begin[1], sx = p.g.stride[1];
          // The first input column that lands at 0 or beyond, rounded up. With a shift of -1 and a
          // stride of 2 it is (1 + 1) / 2 = 1, since column 0 would land on -1.
          const std::int64_t lo = std::clamp<std::int64_t>(shift >= 0 ? 0 : (-shift + sx - 1) / sx, 0, p.w);
          // One past the last input column that lands inside, also rounded up. With 17 output
          // columns, a shift of 1 and a stride of 2 it is (16 + 1) / 2 = 8, and column 7 lands on
          // 15. Clamping from lo upwards keeps the range from turning negative.
          const std::int64_t hi =
              std::clamp<std::int64_t>(p.ow - shift > 0 ? (p.ow - shift + sx - 1) / sx : 0, lo, p.w);
          if (lo < hi) runs.push_back({iy, oy, ky * p.g.kernel[1] + kx, lo, hi, shift});
        }
      }
    }
    return make_kernel([p = std::move(p), runs = std::move(runs), in, out, taps](float* arena) {
      const float* x = in.read(arena);
      float* y = arena + out.offset;
      const std::int64_t sx = p.g.stride[1];
      for (std::int64_t b = 0; b < p.n; ++b) {
        for (std::int64_t o = 0; o < p.m; ++o) {
          const float* xo = x + (b * p.c + o) * p.h * p.w;
          float* yo = y + (b * p.m + o) * p.oh * p.ow;
          // The output must be reset before the runs, which add to it; otherwise values left in
          // the arena would leak into the result.
          std::fill_n(yo, p.oh * p.ow, p.bias.empty() ? 0.0f : p.bias[o]);
          const float* w = p.weights_t.data() + o * taps;
          for (const Run& r : runs) {
            const float* row = xo + r.in_row * p.w;
            float* dst = yo + r.out_row * p.ow + r.shift;
            const float weight = w[r.tap];
            // No bounds test is needed here, because lo and hi already keep ix · sx + shift within
            // the output row.
            for (std::int64_t ix = r.lo; ix < r.hi; ++ix) dst[ix * sx] += weight * row[ix];
          }
        }
      }
    });
  }
  const std::size_t scratch = ctx.scratch_offset;
  const kernels::Isa isa = ctx.isa;
  return make_kernel([p = std::move(p), in, out, scratch, taps, isa](float* arena) {
    const float* x = in.read(arena);
    float* y = arena + out.offset;
    float* col = arena + scratch;
    const std::int64_t plane = p.h * p.w;
    const std::int64_t out_plane = p.oh * p.ow;
    for (std::int64_t b = 0; b < p.n; ++b) {
      float* yb = y + b * p.m * out_plane;
      // Every output channel gets its bias before any group is scattered, since the scatter below
      // adds.
      for (std::int64_t o = 0; o < p.m; ++o) std::fill_n(yb + o * out_plane, out_plane, p.bias.empty() ? 0.0f : p.bias[o]);
      for (std::int64_t gi = 0; gi < p.g.group; ++gi) {
        // Multiplies [mg · taps, cg] by [cg, plane], so a row of col holds one output channel and
        // tap for all input positions. The next group reuses col, so this group has to be
        // scattered before the loop goes on.
        kernels::gemm(isa, p.mg * taps, plane, p.cg, p.weights_t.data() + gi * p.mg * taps * p.cg, p.cg,
                      x + (b * p.c + gi * p.cg) * plane, plane, col, plane, false);
        for (std::int64_t mo = 0; mo < p.mg; ++mo) {
          float* dst = yb + (gi * p.mg + mo) * out_plane;
          for (std::int64_t ky = 0; ky < p.g.kernel[0]; ++ky) {
            for (std::int64_t kx = 0; kx < p.g.kernel[1]; ++kx) {
              // Picks the row of one output channel and tap, in the same order (channel, kernel
              // row, kernel column) as the weights were laid out.
              const float* row = col + ((mo * p.g.kernel[0] + ky) * p.g.kernel[1] + kx) * plane;
              for (std::int64_t iy = 0; iy < p.h; ++iy) {
                const std::int64_t oy = iy * p.g.stride[0] + ky * p.g.dilation[0] - p.g.pad_begin[0];
                if (oy < 0 || oy >= p.oh) continue;
                for (std::int64_t ix = 0; ix < p.w; ++ix) {
                  const std::int64_t ox = ix * p.g.stride[1] + kx * p.g.dilation[1] - p.g.pad_begin[1];
                  // Positions that the pads crop are dropped, and taps that overlap add up. With
                  // stride 1 and a left pad of 1, input column 0 with tap 0 falls on -1, while
                  // column 0 with tap 1 and column 1 with tap 0 both add to output 0.
                  if (ox >= 0 && ox < p.ow) dst[oy * p.ow + ox] += row[iy * p.w + ix];
                }
              }
            }
          }
        }
      }
    }
  });
}

}  // namespace

// The scratch function is registered beside the build function, and the two have to stay in step:
// the general kernel writes its GEMM result at the offset reserved by it.
void register_conv_transpose(OpTable& table) {
  table.add({"ConvTranspose", infer_conv_transpose, pulse_conv_transpose, build_conv_transpose, nullptr, false,
             conv_transpose_scratch});
}

}  // namespace orvena::nn::detail
