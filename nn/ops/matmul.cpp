// MatMul with numpy batch broadcasting and 1-D promotion.
#include <algorithm>

#include "nn/detail/kernel_util.h"
#include "nn/detail/ops.h"
#include "nn/detail/shape_util.h"
#include "nn/kernels/gemm.h"

namespace orvena::nn::detail {
namespace {

// Multiplies stacks of matrices whose leading batch dimensions broadcast, treating a 1-D operand
// as a single row on the left or a single column on the right. infer_matmul checks the operands
// and drops the promoted dimensions from the output shape. build_matmul then chooses between one
// large product, when B holds a single matrix, and one product per pair of matrices found by a
// broadcast walk. Streaming is accepted for the left operand only, on an axis that is not summed
// over.
Status infer_matmul(InferContext& ctx) {
  Shape a = ctx.input(0).shape;
  Shape b = ctx.input(1).shape;
  if (ctx.input(0).type != DType::F32 || ctx.input(1).type != DType::F32) return ctx.error("expects f32 operands");
  if (a.empty() || b.empty()) return ctx.error("scalar operands");
  const bool a_vector = a.size() == 1, b_vector = b.size() == 1;
  // A vector [4] becomes [1, 4] on the left and [4, 1] on the right. The added 1 is left out of
  // the output below: [4] times [2, 4, 5] gives [2, 5].
  if (a_vector) a.insert(a.begin(), Dim(1));
  if (b_vector) b.push_back(Dim(1));
  if (!(a.back() == b[b.size() - 2])) return ctx.error("inner dimensions differ");
  auto batch = broadcast(Shape(a.begin(), a.end() - 2), Shape(b.begin(), b.end() - 2));
  if (!batch) return ctx.error("batch dimensions do not broadcast");
  Shape out = *batch;
  if (!a_vector) out.push_back(a[a.size() - 2]);
  if (!b_vector) out.push_back(b.back());
  if (out.size() > kMaxRank) return ctx.error("rank above 8");
  ctx.set_output(0, DType::F32, out);
  return {};
}

Status pulse_matmul(PulseContext& ctx) {
  const Value& a = ctx.input(0);
  if (ctx.input(1).time_axis >= 0) return ctx.error("a streaming right operand");
  // Summing over time would need all frames at once, and a 1-D A has no axis other than the summed
  // one.
  if (a.shape.size() < 2 || a.time_axis == static_cast<int>(a.shape.size()) - 1) {
    return ctx.error("the time axis is the contracted axis");
  }
  Value& out = ctx.output(0);
  out.time_axis = a.time_axis + static_cast<int>(out.shape.size() - a.shape.size());
  out.delay = std::max<std::int64_t>(a.delay, 0);
  return {};
}

Expected<std::unique_ptr<Kernel>> build_matmul(BuildContext& ctx) {
  std::vector<std::int64_t> a = ctx.inputs[0].shape;
  std::vector<std::int64_t> b = ctx.inputs[1].shape;
  // Repeats the promotion of infer_matmul to get m, k and n. The output needs none, as only its
  // offset is used.
  if (a.size() == 1) a.insert(a.begin(), 1);
  if (b.size() == 1) b.push_back(1);
  const std::int64_t m = a[a.size() - 2], k = a.back(), n = b.back();
  const std::vector<std::int64_t> a_batch(a.begin(), a.end() - 2), b_batch(b.begin(), b.end() - 2);
  const Binding in_a = ctx.inputs[0], in_b = ctx.inputs[1], out = ctx.outputs[0];
  // The matrices of A lie one after another with the same row length, so they can be read as one
  // tall matrix: A of [7, 3, 4] with B of [4, 5] runs as 21 rows, k = 4, n = 5.
  if (b_batch.empty() || product(b_batch) == 1) {
    // Every row of A against one B: a single GEMM over all rows.
    const std::int64_t rows = product(a_batch) * m;
    const kernels::Isa isa = ctx.isa;
    return make_kernel([in_a, in_b, out, rows, k, n, isa](float* arena) {
      kernels::gemm(isa, rows, n, k, in_a.read(arena), k, in_b.read(arena), n, arena + out.offset, n, false);
    });
  }
  const std::size_t rank = std::max(a_batch.size(), b_batch.size());
  std::vector<std::int64_t> batch(rank);
  // Batch shapes are aligned at their last dimension and missing leading ones count as 1: [3]
  // against [2, 1] reads as [1, 3] against [2, 1] and gives [2, 3].
  for (std::size_t i = 0; i < rank; ++i) {
    const std::int64_t da = i + a_batch.size() >= rank ? a_batch[i + a_batch.size() - rank] : 1;
    const std::int64_t db = i + b_batch.size() >= rank ? b_batch[i + b_batch.size() - rank] : 1;
    batch[i] = std::max(da, db);
  }
  const std::vector<std::vector<std::int64_t>> shapes{a_batch, b_batch};
  if (rank > kMaxRank) return ctx.error("rank above 8");
  const auto walk = BroadcastWalk::make(batch, shapes);
  const kernels::Isa isa = ctx.isa;
  return make_kernel([in_a, in_b, out, walk, m, k, n, isa](float* arena) {
    const float* x = in_a.read(arena);
    const float* y = in_b.read(arena);
    float* z = arena + out.offset;
    walk.for_each_row([&](auto off, std::int64_t count, auto inner) {
      for (std::int64_t i = 0; i < count; ++i) {
        // The walk was built on batch shapes, so its offsets count matrices, not floats. With m =
        // 2 and k = 3, matrix 4 of A starts at float 24.
        kernels::gemm(isa, m, n, k, x + (off[0] + i * inner[0]) * m * k, k, y + (off[1] + i * inner[1]) * k * n, n, z, n,
                      false);
        // Output matrices are written one after another, in the order of the walk.
        z += m * n;
      }
    });
  });
}

}  // namespace

void register_matmul(OpTable& table) { table.add({"MatMul", infer_matmul, pulse_matmul, build_matmul}); }

}  // namespace orvena::nn::detail
