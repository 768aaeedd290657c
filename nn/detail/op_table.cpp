#include "nn/detail/ops.h"

#include <algorithm>

namespace orvena::nn::detail {

const OpDef* OpTable::find(std::string_view name) const {
  auto it = std::find_if(defs_.begin(), defs_.end(), [&](const OpDef& d) { return d.name == name; });
  return it == defs_.end() ? nullptr : &*it;
}

namespace {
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
