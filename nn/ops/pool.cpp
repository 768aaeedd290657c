// MaxPool, AveragePool (1-D or 2-D), GlobalAveragePool and GlobalMaxPool.
#include <algorithm>
#include <cmath>
#include <limits>

#include "nn/detail/conv_geometry.h"
#include "nn/detail/kernel_util.h"
#include "nn/detail/ops.h"
#include "nn/detail/shape_util.h"

namespace orvena::nn::detail {
namespace {

// Computes max and average pooling, either with a sliding window over one or two spatial axes or
// over the whole spatial extent at once. The infer functions check the node and set an f32 output
// shape, and the build templates return a kernel whose loop bounds come from the bound input and
// output shapes. Both windowed stages read their geometry through pool_geometry, so the inferred
// size and the loop agree on kernel, stride, dilation and pads. Batch and channel are merged into
// planes that are pooled one after another, and a 1-D input runs as a plane of height 1.
enum class PoolKind { Max, Average };

// Needs a rank of at least 2, since the spatial dims are taken from the third dim on; infer_pool
// rejects a rank below 3 before it calls this.
Expected<ConvGeometry> pool_geometry(const Node& node, const Shape& x) {
  if (!node.ints_attr("kernel_shape")) return Error("kernel_shape is required");
  if (node.int_attr("storage_order", 0) != 0) return Error("storage_order 1 is not supported");
  std::vector<Dim> spatial(x.begin() + 2, x.end());
  return read_geometry(node, {}, spatial, false);
}

// Counts the window positions on one axis. A dilated kernel covers (k - 1) * d + 1 cells, and a
// padded input shorter than that gives 0. With in 5, k 2, s 2, d 1 and no pads, span is 3: floor
// gives 3 / 2 + 1 = 2 positions, ceil gives 4 / 2 + 1 = 3.
std::int64_t pooled(std::int64_t in, std::int64_t k, std::int64_t s, std::int64_t d, std::int64_t pb, std::int64_t pe,
                    bool ceil_mode) {
  const std::int64_t span = in + pb + pe - ((k - 1) * d + 1);
  if (span < 0) return 0;
  return (ceil_mode ? (span + s - 1) / s : span / s) + 1;
}

Status infer_pool(InferContext& ctx) {
  const Value& x = ctx.input(0);
  if (x.shape.size() < 3) return ctx.error("expects [N, C, spatial…]");
  if (ctx.node.outputs.size() > 1 && ctx.node.outputs[1] != kNoValue) return ctx.error("the Indices output is not supported");
  auto g = pool_geometry(ctx.node, x.shape);
  if (!g) return ctx.error(g.error().message());
  const bool ceil_mode = ctx.node.int_attr("ceil_mode", 0) != 0;
  Shape out{x.shape[0], x.shape[1]};
  // The geometry is indexed as two axes, height then width. A 1-D input has rank 3, so off is 1
  // and its single axis reads slot 1, the width slot.
  const std::size_t off = 4 - x.shape.size();
  for (std::size_t i = 2; i < x.shape.size(); ++i) {
    const std::size_t a = i - 2 + off;
    if (x.shape[i].is_symbolic()) return ctx.error("pooling along a symbolic axis");
    out.push_back(Dim(pooled(x.shape[i].value(), g->kernel[a], g->stride[a], g->dilation[a], g->pad_begin[a], g->pad_end[a], ceil_mode)));
  }
  ctx.set_output(0, DType::F32, out);
  return {};
}

template <PoolKind kind>
Expected<std::unique_ptr<Kernel>> build_pool(BuildContext& ctx) {
  const auto& xs = ctx.inputs[0].shape;
  auto g = pool_geometry(ctx.node, Shape(xs.begin(), xs.end()));
  if (!g) return std::move(g).error();
  const bool include_pad = ctx.node.int_attr("count_include_pad", 0) != 0;
  const auto& os = ctx.outputs[0].shape;
  const std::int64_t planes = xs[0] * xs[1];
  const std::int64_t h = xs.size() == 4 ? xs[2] : 1, w = xs.back();
  const std::int64_t oh = os.size() == 4 ? os[2] : 1, ow = os.back();
  const Binding in = ctx.inputs[0], out = ctx.outputs[0];
  // The kernel outlives this call, so it captures the geometry and sizes by value.
  return make_kernel([in, out, g = *g, planes, h, w, oh, ow, include_pad](float* arena) {
    const float* x = in.read(arena);
    float* y = arena + out.offset;
    for (std::int64_t p = 0; p < planes; ++p, x += h * w) {
      for (std::int64_t oy = 0; oy < oh; ++oy) {
        for (std::int64_t ox = 0; ox < ow; ++ox) {
          float acc = kind == PoolKind::Max ? -std::numeric_limits<float>::infinity() : 0.0f;
          std::int64_t count = 0, padded = 0;
          for (std::int64_t ky = 0; ky < g.kernel[0]; ++ky) {
            const std::int64_t iy = oy * g.stride[0] + ky * g.dilation[0] - g.pad_begin[0];
            for (std::int64_t kx = 0; kx < g.kernel[1]; ++kx) {
              const std::int64_t ix = ox * g.stride[1] + kx * g.dilation[1] - g.pad_begin[1];
              // Separates declared padding from cells beyond it, which a window added by ceil_mode
              // can reach. With w 5, kernel 2, stride 2 and no pads, the third window covers cells
              // 4 and 5; cell 5 is in neither input nor pads, so the divisor stays 1 even with
              // count_include_pad.
              const bool inside_pads = iy < h + g.pad_end[0] && ix < w + g.pad_end[1];
              if (iy < 0 || iy >= h || ix < 0 || ix >= w) {
                padded += inside_pads;
                continue;
              }
              const float v = x[iy * w + ix];
              if constexpr (kind == PoolKind::Max) {
                acc = std::max(acc, v);
              } else {
                acc += v;
              }
              ++count;
            }
          }
          if constexpr (kind == PoolKind::Average) {
            // A window that met no countable cell has divisor 0 and yields 0 instead of dividing.
            const std::int64_t divisor = include_pad ? count + padded : count;
            acc = divisor ? acc / static_cast<float>(divisor) : 0.0f;
          } else {
            (void)include_pad;
          }
          *y++ = acc;
        }
      }
    }
  });
}

Status infer_global_pool(InferContext& ctx) {
  const Value& x = ctx.input(0);
  if (x.shape.size() < 3) return ctx.error("expects [N, C, spatial…]");
  Shape out{x.shape[0], x.shape[1]};
  for (std::size_t i = 2; i < x.shape.size(); ++i) {
    if (x.shape[i].is_symbolic()) return ctx.error("pooling along a symbolic axis");
    out.push_back(Dim(1));
  }
  ctx.set_output(0, DType::F32, out);
  return {};
}

template <PoolKind kind>
Expected<std::unique_ptr<Kernel>> build_global_pool(BuildContext& ctx) {
  const auto& xs = ctx.inputs[0].shape;
  const std::int64_t planes = xs[0] * xs[1];
  // The spatial axes are flattened into one run of values, so their number does not matter here,
  // unlike in the windowed kernel, which loops over two.
  const std::int64_t size = product(std::span(xs).subspan(2));
  const Binding in = ctx.inputs[0], out = ctx.outputs[0];
  return make_kernel([in, out, planes, size](float* arena) {
    const float* x = in.read(arena);
    float* y = arena + out.offset;
    for (std::int64_t p = 0; p < planes; ++p, x += size) {
      float acc = kind == PoolKind::Max ? -std::numeric_limits<float>::infinity() : 0.0f;
      for (std::int64_t i = 0; i < size; ++i) {
        if constexpr (kind == PoolKind::Max) {
          acc = std::max(acc, x[i]);
        } else {
          acc += x[i];
        }
      }
      y[p] = kind == PoolKind::Max ? acc : acc / static_cast<float>(size);
    }
  });
}

}  // namespace

void register_pool_ops(OpTable& table) {
  table.add({"MaxPool", infer_pool, nullptr, build_pool<PoolKind::Max>});
  table.add({"AveragePool", infer_pool, nullptr, build_pool<PoolKind::Average>});
  table.add({"GlobalAveragePool", infer_global_pool, nullptr, build_global_pool<PoolKind::Average>});
  table.add({"GlobalMaxPool", infer_global_pool, nullptr, build_global_pool<PoolKind::Max>});
}

}  // namespace orvena::nn::detail
