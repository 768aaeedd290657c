/*
 * Answers questions about operators by name. The table is built on first use by running every
 * registration function in turn and is only read afterwards, so the OpDef pointers handed out stay
 * valid while the program runs. Input counts come from a separate list that is not tied to the
 * table.
 */
#include "nn/detail/ops.h"

#include <algorithm>

namespace orvena::nn::detail {

// A linear scan in registration order: if two definitions share a name, the first one hides the
// second.
const OpDef* OpTable::find(std::string_view name) const {
  auto it = std::find_if(defs_.begin(), defs_.end(), [&](const OpDef& d) { return d.name == name; });
  return it == defs_.end() ? nullptr : &*it;
}

namespace {
// Initialisation of a local static is thread-safe, so concurrent first calls see one finished
// table.
const OpTable& table() {
  static const OpTable t = [] {
    OpTable t;
    register_binary_ops(t);
    register_unary_ops(t);
    register_constant_ops(t);
    register_shape_ops(t);
    register_reshape_ops(t);
    register_gather(t);
    register_concat(t);
    register_slice(t);
    register_transpose(t);
    register_pad(t);
    register_conv(t);
    register_conv_transpose(t);
    register_einsum(t);
    register_gru(t);
    register_matmul(t);
    register_gemm(t);
    register_reduce_ops(t);
    register_pool_ops(t);
    register_softmax(t);
    register_batch_norm(t);
    register_stream_ops(t);
    return t;
  }();
  return t;
}
}  // namespace

const OpDef* find_op(std::string_view name) { return table().find(name); }

// A name that is not listed gets {1, 1}, even one no operator has, so a new operator with another
// input count needs an entry here. Clip's {1, 3} means input 0 is required and two more may be
// left out.
Arity arity_of(std::string_view name) {
  struct Entry {
    std::string_view name;
    Arity arity;
  };
  constexpr std::size_t kAny = Arity::kAny;
  static constexpr Entry entries[] = {
      {"Add", {2, 2}}, {"Sub", {2, 2}}, {"Mul", {2, 2}}, {"Div", {2, 2}}, {"Pow", {2, 2}},
      {"Clip", {1, 3}}, {"Constant", {0, 0}}, {"Reshape", {2, 2}}, {"Squeeze", {1, 2}}, {"Unsqueeze", {1, 2}},
      {"Dropout", {1, 3}}, {"Gather", {2, 2}}, {"Concat", {1, kAny}}, {"Slice", {1, 5}}, {"Pad", {1, 4}},
      {"Conv", {2, 3}}, {"ConvTranspose", {2, 3}}, {"Einsum", {1, kAny}}, {"GRU", {3, 6}}, {"MatMul", {2, 2}},
      {"Gemm", {2, 3}}, {"ReduceMax", {1, 2}}, {"ReduceSum", {1, 2}}, {"ReduceMean", {1, 2}},
      {"BatchNormalization", {5, 5}},
  };
  for (const Entry& e : entries) {
    if (e.name == name) return e.arity;
  }
  return {1, 1};
}

// Skips the runtime's own "nn." operators, which the loader refuses in a file. The views point
// into the table's definitions.
std::vector<std::string_view> supported_ops() {
  std::vector<std::string_view> names;
  for (const OpDef& d : table().all()) {
    if (d.name.substr(0, 3) != "nn.") names.push_back(d.name);
  }
  return names;
}

Error InferContext::error(std::string_view message) const { return Error(std::string(message)); }
Error PulseContext::error(std::string_view message) const {
  return Error("cannot stream node " + node.name + " (" + node.op + "): " + std::string(message));
}
Error BuildContext::error(std::string_view message) const { return Error(std::string(message)); }

std::int64_t Binding::count() const {
  std::int64_t n = 1;
  for (std::int64_t d : shape) n *= d;
  return n;
}

}  // namespace orvena::nn::detail
