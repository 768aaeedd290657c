// Add, Sub, Mul, Div, Pow with numpy broadcasting. Integer operands (shape
// arithmetic) are folded during inference on dims, so S survives them.
#include <cmath>

#include "nn/detail/kernel_util.h"
#include "nn/detail/ops.h"
#include "nn/detail/pulse_rules.h"
#include "nn/detail/shape_util.h"

namespace orvena::nn::detail {
namespace {

// Elementwise arithmetic on two broadcast operands, split between shape inference and kernel
// building. Inference checks the operands, sets the output's type and broadcast shape, and for
// non-float types computes the result at once from constant operands, because the kernels handle
// floats only. Building then picks the cheapest loop the concrete shapes allow: same shape,
// square, single right operand, or a general broadcast walk. The operation is a template parameter
// throughout, so registration instantiates one infer and build pair per operator name.
enum class BinaryKind { Add, Sub, Mul, Div, Pow };

// Yields nullopt where no integer result can be given: a zero divisor, a negative or symbolic
// exponent, a symbolic base, or a power that overflows 64 bits. The caller then drops the whole
// fold.
std::optional<Dim> apply_dims(BinaryKind kind, Dim a, Dim b) {
  switch (kind) {
    case BinaryKind::Add: return a + b;
    case BinaryKind::Sub: return a - b;
    case BinaryKind::Mul: return multiply(a, b);
    case BinaryKind::Div:
      if (!a.is_symbolic() && !b.is_symbolic()) {
        if (b.value() == 0) return std::nullopt;
        // Integer division truncates toward zero: 7 / 2 gives 3 and -7 / 2 gives -3.
        return Dim(a.value() / b.value());
      }
      return divide(a, b);
    case BinaryKind::Pow: {
      if (a.is_symbolic() || b.is_symbolic() || b.value() < 0) return std::nullopt;
      // Starting at 1 makes an exponent of 0 give 1 for whatever base; 2 to the power 3 runs
      // through 2, 4, 8.
      std::int64_t r = 1;
      for (std::int64_t i = 0; i < b.value(); ++i) {
        if (__builtin_mul_overflow(r, a.value(), &r)) return std::nullopt;
      }
      return Dim(r);
    }
  }
  return std::nullopt;
}

// Returns success without setting a constant when the fold can't be done, so an error here means
// only that the element count was rejected.
Status fold_ints(InferContext& ctx, BinaryKind kind, const Shape& out_shape) {
  const Constant* a = ctx.constant(0);
  const Constant* b = ctx.constant(1);
  auto out_dims = concrete(out_shape);
  if (!a || !b || !out_dims) return {};
  // Checked before the walk, which appends one integer per output element.
  if (auto n = checked_count(out_shape); !n) return std::move(n).error();
  const std::vector<std::vector<std::int64_t>> shapes{a->shape, b->shape};
  const auto walk = BroadcastWalk::make(*out_dims, shapes);
  Constant c;
  c.type = DType::I64;
  c.shape = *out_dims;
  bool ok = true;
  walk.for_each_row([&](auto off, std::int64_t n, auto inner) {
    for (std::int64_t i = 0; i < n; ++i) {
      // off holds each operand's start for this row and inner its step; a step of 0 repeats one
      // element along the row.
      auto r = apply_dims(kind, a->ints[off[0] + i * inner[0]], b->ints[off[1] + i * inner[1]]);
      if (!r) ok = false;
      // The 0 is a placeholder that lets the walk run to its end; a failed fold discards c as a
      // whole.
      c.ints.push_back(r.value_or(Dim(0)));
    }
  });
  if (!ok) return {};  // leave it to run time, where it will be refused
  ctx.output(0).constant = std::move(c);
  return {};
}

template <BinaryKind kind>
Status infer_binary(InferContext& ctx) {
  if (ctx.input_count() != 2) return ctx.error("expects two inputs");
  const Value& a = ctx.input(0);
  const Value& b = ctx.input(1);
  if (a.type != b.type) return ctx.error("operands have different element types");
  auto shape = broadcast(a.shape, b.shape);
  if (!shape) return ctx.error("shapes " + to_string(a.shape) + " and " + to_string(b.shape) + " do not broadcast");
  if (shape->size() > kMaxRank) return ctx.error("rank above 8");
  // Must come before the fold, which attaches its constant to this output.
  ctx.set_output(0, a.type, *shape);
  // Float operands stop here even when both are constant; their result is left to the kernel.
  if (a.type != DType::F32) {
    if (!ctx.constant(0) || !ctx.constant(1)) return ctx.error("integer arithmetic on run-time values is not supported");
    return fold_ints(ctx, kind, *shape);
  }
  return {};
}

// The kind is resolved at compile time, so the loops that call this carry no switch per element.
template <BinaryKind kind>
inline float apply(float a, float b) {
  if constexpr (kind == BinaryKind::Add) return a + b;
  if constexpr (kind == BinaryKind::Sub) return a - b;
  if constexpr (kind == BinaryKind::Mul) return a * b;
  if constexpr (kind == BinaryKind::Div) return a / b;
  if constexpr (kind == BinaryKind::Pow) return std::pow(a, b);
}

template <BinaryKind kind>
Expected<std::unique_ptr<Kernel>> build_binary(BuildContext& ctx) {
  const Binding a = ctx.inputs[0];
  const Binding b = ctx.inputs[1];
  const Binding out = ctx.outputs[0];
  const std::int64_t n = out.count();
  if (a.shape == out.shape && b.shape == out.shape) {
    return make_kernel([a, b, out, n](float* arena) {
      const float* x = a.read(arena);
      const float* y = b.read(arena);
      float* z = arena + out.offset;
      for (std::int64_t i = 0; i < n; ++i) z[i] = apply<kind>(x[i], y[i]);
    });
  }
  // Has to precede the single-element case below, which also matches this exponent and would call
  // pow for each element.
  if constexpr (kind == BinaryKind::Pow) {
    // Squares (the variance in statistics pooling) as products: the same
    // correctly rounded result as pow, without its cost.
    if (a.shape == out.shape && b.constant && b.count() == 1 && *b.constant == 2.0f) {
      return make_kernel([a, out, n](float* arena) {
        const float* x = a.read(arena);
        float* z = arena + out.offset;
        for (std::int64_t i = 0; i < n; ++i) z[i] = x[i] * x[i];
      });
    }
  }
  // Covers a single element on the right only; one on the left with a larger right operand goes to
  // the general walk.
  if (a.shape == out.shape && b.count() == 1) {
    return make_kernel([a, b, out, n](float* arena) {
      const float* x = a.read(arena);
      const float y = *b.read(arena);
      float* z = arena + out.offset;
      for (std::int64_t i = 0; i < n; ++i) z[i] = apply<kind>(x[i], y);
    });
  }
  // The walk is worked out once here and captured by value, so a run only iterates.
  const std::vector<std::vector<std::int64_t>> shapes{a.shape, b.shape};
  const auto walk = BroadcastWalk::make(out.shape, shapes);
  return make_kernel([a, b, out, walk](float* arena) {
    const float* x = a.read(arena);
    const float* y = b.read(arena);
    float* z = arena + out.offset;
    walk.for_each_row([&](auto off, std::int64_t count, auto inner) {
      const float* xr = x + off[0];
      const float* yr = y + off[1];
      // z advances without an index, so this relies on rows arriving in output order. With off[1]
      // = 1 and inner[1] = 0, the whole row uses y[1].
      for (std::int64_t i = 0; i < count; ++i) *z++ = apply<kind>(xr[i * inner[0]], yr[i * inner[1]]);
    });
  });
}

template <BinaryKind kind>
constexpr OpDef binary_def(std::string_view name) {
  return OpDef{name, infer_binary<kind>, pulse_elementwise, build_binary<kind>};
}

}  // namespace

void register_binary_ops(OpTable& table) {
  table.add(binary_def<BinaryKind::Add>("Add"));
  table.add(binary_def<BinaryKind::Sub>("Sub"));
  table.add(binary_def<BinaryKind::Mul>("Mul"));
  table.add(binary_def<BinaryKind::Div>("Div"));
  table.add(binary_def<BinaryKind::Pow>("Pow"));
}

}  // namespace orvena::nn::detail
