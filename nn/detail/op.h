// What an operator provides: shape inference (with folding of integer shape
// arithmetic), its streaming rule, and a kernel builder. Operators are found
// by name in one table (op_table.cpp); each lives in its own file under ops/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "nn/detail/graph.h"
#include "nn/kernels/packed_gemv.h"
#include "nn/kernels/weight_prefetch.h"

namespace orvena::nn::detail {

struct InferContext {
  Graph& graph;
  Node& node;

  std::size_t input_count() const { return node.inputs.size(); }
  bool has_input(std::size_t i) const { return node.has_input(i); }
  const Value& input(std::size_t i) const { return graph.values[node.inputs[i]]; }
  Value& output(std::size_t i) { return graph.values[node.outputs[i]]; }
  // The constant of input i, or nullptr when it is computed at run time.
  const Constant* constant(std::size_t i) const {
    return has_input(i) && input(i).constant ? &*input(i).constant : nullptr;
  }
  void set_output(std::size_t i, DType type, Shape shape) {
    Value& v = output(i);
    v.typed = true;
    v.type = type;
    v.shape = std::move(shape);
  }
  Error error(std::string_view message) const;
};

// Streaming: the input facts (time_axis, delay, leading_zeros) are set; the
// rule sets those of the outputs. It may ask for an input to be delayed
// (min_delay) and may rewrite the node for one-frame execution.
struct PulseContext {
  Graph& graph;
  Node& node;
  std::vector<std::int64_t> min_input_delay;  // filled by the rule, per input
  std::vector<Node> insert_before;            // nodes the rule adds ahead of this one

  const Value& input(std::size_t i) const { return graph.values[node.inputs[i]]; }
  Value& output(std::size_t i) { return graph.values[node.outputs[i]]; }
  Error error(std::string_view message) const;
};

// A tensor as a kernel sees it: a constant (weights, owned by the plan) or a
// place in the run state's arena.
struct Binding {
  std::vector<std::int64_t> shape;
  const float* constant = nullptr;
  std::size_t offset = 0;  // in floats, when not constant

  std::int64_t count() const;
  const float* read(const float* arena) const { return constant ? constant : arena + offset; }
};

class Kernel {
 public:
  virtual ~Kernel() = default;
  // Real-time: reads and writes only the arena and its own immutable data.
  // Compute-bound kernels may advance `prefetch` as they go (see
  // kernels/weight_prefetch.h).
  virtual void run_rt(float* arena, kernels::WeightPrefetch& prefetch) const noexcept = 0;
  // The weights a memory-bound kernel streams, in the order it reads them:
  // worth fetching while the kernels before it compute.
  virtual std::span<const kernels::WeightPrefetch::Range> streamed_weights() const noexcept { return {}; }
};

struct BuildContext {
  const Node& node;
  std::vector<Binding> inputs;   // empty shape and no data for an omitted input
  std::vector<Binding> outputs;
  std::vector<const Constant*> constants;  // per input, for integer parameters
  std::size_t state_offset = 0;    // start of the node's own persistent floats
  std::size_t scratch_offset = 0;  // work space shared by all kernels of a plan
  kernels::Isa isa = kernels::Isa::Avx2;  // detected once per plan

  Error error(std::string_view message) const;
};

using InferFn = Status (*)(InferContext&);
using PulseFn = Status (*)(PulseContext&);
// Floats a kernel needs, from its concrete input and output shapes.
using SizeFn = std::size_t (*)(const Node&, const std::vector<Binding>& inputs, const std::vector<Binding>& outputs);
using BuildFn = Expected<std::unique_ptr<Kernel>> (*)(BuildContext&);

struct OpDef {
  std::string_view name;
  InferFn infer = nullptr;
  PulseFn pulse = nullptr;            // nullptr: cannot stream
  BuildFn build = nullptr;            // nullptr: only folded at analysis
  SizeFn state_size = nullptr;        // persistent floats; nullptr: stateless
  bool alias = false;                 // output shares the input's buffer (reshape-like)
  SizeFn scratch_size = nullptr;      // temporary floats, valid during one run_rt
  // Constant inputs (bit i: input i) that the kernel builder copies into a
  // layout of its own and never reads at run time: the plan keeps no copy.
  std::uint32_t packed_inputs = 0;
};

const OpDef* find_op(std::string_view name);

// How many inputs an operator takes; inputs below `min` must be given, and a
// variadic operator (max kAny) must be given all of its inputs.
struct Arity {
  static constexpr std::size_t kAny = ~std::size_t{0};
  std::size_t min = 1;
  std::size_t max = 1;
};
Arity arity_of(std::string_view name);
std::vector<std::string_view> supported_ops();

}  // namespace orvena::nn::detail
