// Gemm: alpha · A' · B' + beta · C, with optional transposes; C broadcasts.
#include <algorithm>
#include <memory>

#include "nn/detail/kernel_util.h"
#include "nn/detail/ops.h"
#include "nn/detail/shape_util.h"
#include "nn/kernels/gemm.h"
#include "nn/kernels/packed_gemv.h"

namespace orvena::nn::detail {
namespace {

// Multiplies two matrices, scales the product by alpha and adds beta times an optional C.
// infer_gemm checks the shapes, and pulse_gemm lets only the rows of A stream. build_gemm decides
// once how B is used: packed for a single row, transposed ahead of time, or transposed at each
// run. Transposes made at run time go to scratch memory, A first and B behind it, which
// gemm_scratch sizes to match.
Status infer_gemm(InferContext& ctx) {
  const Shape& a = ctx.input(0).shape;
  const Shape& b = ctx.input(1).shape;
  if (a.size() != 2 || b.size() != 2) return ctx.error("A and B must be matrices");
  const bool ta = ctx.node.int_attr("transA", 0) != 0, tb = ctx.node.int_attr("transB", 0) != 0;
  // With transA, an A of shape [4, 3] gives m = 3 and k = 4.
  const Dim m = ta ? a[1] : a[0], k = ta ? a[0] : a[1];
  const Dim kb = tb ? b[1] : b[0], n = tb ? b[0] : b[1];
  if (!(k == kb)) return ctx.error("inner dimensions differ");
  if (ctx.has_input(2) && !broadcast(ctx.input(2).shape, {m, n})) return ctx.error("C does not broadcast");
  ctx.set_output(0, DType::F32, {m, n});
  return {};
}

Status pulse_gemm(PulseContext& ctx) {
  const Value& a = ctx.input(0);
  // An output row depends on the same row of A alone, so rows can arrive one at a time.
  // Transposed, time would be the summed dimension and every frame would be needed at once.
  if (a.time_axis != 0 || ctx.node.int_attr("transA", 0) != 0) return ctx.error("A must stream along its rows");
  for (std::size_t i = 1; i < ctx.node.inputs.size(); ++i) {
    if (ctx.node.has_input(i) && ctx.input(i).time_axis >= 0) return ctx.error("only A may stream");
    // A C with several rows would need a different row for each frame; a single row or a plain
    // vector serves them all.
    if (i == 2 && ctx.node.has_input(2) && ctx.input(2).shape.size() == 2 && !(ctx.input(2).shape[0] == Dim(1))) {
      return ctx.error("C spans the time axis");
    }
  }
  ctx.output(0).time_axis = 0;
  ctx.output(0).delay = std::max<std::int64_t>(a.delay, 0);
  return {};
}

// Upper bound on the run-time transposes: B is counted even when it is constant and build_gemm
// transposes it ahead. A of [3, 4] and B of [5, 4], both transposed, reserve 12 + 20 = 32 floats.
std::size_t gemm_scratch(const Node& node, const std::vector<Binding>& inputs, const std::vector<Binding>&) {
  std::size_t n = 0;
  if (node.int_attr("transA", 0)) n += static_cast<std::size_t>(inputs[0].count());
  if (node.int_attr("transB", 0)) n += static_cast<std::size_t>(inputs[1].count());
  return n;
}

// Element (0, 2) of a 2 × 3 source moves from position 2 to 2 * 2 + 0 = 4. The two buffers must
// not overlap.
void transpose_into(const float* src, std::int64_t rows, std::int64_t cols, float* dst) noexcept {
  for (std::int64_t r = 0; r < rows; ++r) {
    for (std::int64_t c = 0; c < cols; ++c) dst[c * rows + r] = src[r * cols + c];
  }
}

Expected<std::unique_ptr<Kernel>> build_gemm(BuildContext& ctx) {
  const bool ta = ctx.node.int_attr("transA", 0) != 0, tb = ctx.node.int_attr("transB", 0) != 0;
  const float alpha = ctx.node.float_attr("alpha", 1.0f), beta = ctx.node.float_attr("beta", 1.0f);
  const auto& as = ctx.inputs[0].shape;
  const auto& bs = ctx.inputs[1].shape;
  const std::int64_t m = ta ? as[1] : as[0], k = ta ? as[0] : as[1], n = tb ? bs[0] : bs[1];
  const Binding a = ctx.inputs[0], b = ctx.inputs[1], out = ctx.outputs[0];
  const Binding c = ctx.inputs.size() > 2 ? ctx.inputs[2] : Binding{};
  const bool has_c = ctx.node.has_input(2);
  BroadcastWalk walk;
  if (has_c) {
    const std::vector<std::vector<std::int64_t>> shapes{c.shape};
    walk = BroadcastWalk::make(out.shape, shapes);
  }
  const std::size_t scratch = ctx.scratch_offset;
  // One row times constant weights given as rows (a fully connected layer
  // on one vector): a matrix–vector product that streams the weights once,
  // packed for it here.
  std::shared_ptr<const kernels::PackedMatrix> rows;
  if (m == 1 && tb && b.constant) rows = std::make_shared<const kernels::PackedMatrix>(b.constant, n, k, k, ctx.isa);
  // Other constant weights are transposed once, here, not at every run.
  std::shared_ptr<std::vector<float>> b_packed;
  if (tb && b.constant && !rows) {
    // Held by shared_ptr so that the kernel, which captures by value, keeps the buffer alive and
    // its copies share it.
    b_packed = std::make_shared<std::vector<float>>(static_cast<std::size_t>(n * k));
    transpose_into(b.constant, n, k, b_packed->data());
  }
  const kernels::Isa isa = ctx.isa;
  return make_kernel([=](float* arena) {
    const float* x = a.read(arena);
    const float* y = b_packed ? b_packed->data() : b.read(arena);
    float* tmp = arena + scratch;
    if (ta) {
      transpose_into(x, k, m, tmp);
      x = tmp;
      // Moves past A's copy; without this step B's transpose would overwrite the x that the
      // product still has to read.
      tmp += m * k;
    }
    if (tb && !b_packed && !rows) {
      transpose_into(y, n, k, tmp);
      y = tmp;
    }
    float* z = arena + out.offset;
    if (rows) {
      rows->multiply(x, z, false);
    } else {
      kernels::gemm(isa, m, n, k, x, k, y, n, z, n, false);
    }
    // Scaling comes before C is added, so that alpha applies to the product alone.
    if (alpha != 1.0f) {
      for (std::int64_t i = 0; i < m * n; ++i) z[i] *= alpha;
    }
    // A beta of 0 skips C entirely, so a NaN or infinity in it cannot reach the output.
    if (has_c && beta != 0.0f) {
      const float* cv = c.read(arena);
      float* row = z;
      // row advances by count on each call, which relies on the walk visiting the output in memory
      // order. A C of shape [n] is read again for each output row.
      walk.for_each_row([&](auto off, std::int64_t count, auto inner) {
        for (std::int64_t i = 0; i < count; ++i) row[i] += beta * cv[off[0] + i * inner[0]];
        row += count;
      });
    }
  });
}

}  // namespace

void register_gemm(OpTable& table) { table.add({"Gemm", infer_gemm, pulse_gemm, build_gemm, nullptr, false, gemm_scratch}); }

}  // namespace orvena::nn::detail
