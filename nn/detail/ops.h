// The operator table and the registration function of each operator file.
#pragma once

#include <string_view>
#include <vector>

#include "nn/detail/op.h"

namespace orvena::nn::detail {

// Holds copies of the definitions in registration order. An add() can move the vector's storage,
// so a pointer from find() lasts only until the next one: registration has to be finished before
// lookups are handed out.
class OpTable {
 public:
  void add(const OpDef& def) { defs_.push_back(def); }
  const OpDef* find(std::string_view name) const;
  const std::vector<OpDef>& all() const { return defs_; }

 private:
  std::vector<OpDef> defs_;
};

// Each of these adds its definitions to the table passed in. find_op knows an operator only if
// table() in op_table.cpp calls its function.
void register_binary_ops(OpTable& table);
void register_unary_ops(OpTable& table);
void register_constant_ops(OpTable& table);
void register_shape_ops(OpTable& table);
void register_reshape_ops(OpTable& table);
void register_gather(OpTable& table);
void register_concat(OpTable& table);
void register_slice(OpTable& table);
void register_transpose(OpTable& table);
void register_pad(OpTable& table);
void register_conv(OpTable& table);
void register_conv_transpose(OpTable& table);
void register_einsum(OpTable& table);
void register_gru(OpTable& table);
void register_matmul(OpTable& table);
void register_gemm(OpTable& table);
void register_reduce_ops(OpTable& table);
void register_pool_ops(OpTable& table);
void register_softmax(OpTable& table);
void register_batch_norm(OpTable& table);
void register_stream_ops(OpTable& table);

}  // namespace orvena::nn::detail
