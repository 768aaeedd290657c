// The ONNX model runtime: load a model, fix its input facts, analyse it into
// a typed graph, optionally pulse it along its time axis so that it runs one
// frame per step with its history kept inside, edit and optimise it, and plan
// it for execution (nn/plan.h).
//
// Streaming (the noise suppressor's encoder):
//
//   auto model = nn::Model::load_bytes(enc_bytes);            // untrusted bytes
//   if (!model) return Error("Cannot load encoder", model.error());
//   nn::Dim s = model->symbol("S");
//   model->set_input_fact(0, {1, 1, s, 32});                   // feat_erb
//   model->set_input_fact(1, {1, 2, s, 96});                   // feat_spec
//   model->select_inputs({"feat_erb", "feat_spec"});
//   model->select_outputs({"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"});
//   auto typed = model->analyse();    // shapes, value propagation, folding, simplification
//   auto pulsed = typed->pulse(s);    // one frame per step; output_delay(i) in frames
//   pulsed->optimise();
//   auto plan = pulsed->plan();       // all Status/Expected results must be checked
//   nn::RunState state = plan->make_state();   // history starts at zeros
//   ... per frame, on the real-time thread:
//   std::copy(feat.begin(), feat.end(), state.input(0).values.begin());
//   state.run_step_rt();
//   nn::TensorView lsnr = state.output(6);
//
// Fixed shape (the speaker embedder, one plan per input length):
//
//   auto model = nn::Model::load_file(path);                   // mapped read-only
//   nn::Model copy = *model;
//   copy.set_input_fact(0, {1, n, 80});
//   auto typed = copy.analyse();
//   typed->optimise();
//   auto plan = typed->plan();
//   nn::RunState state = plan->make_state();
//   std::copy(features.begin(), features.end(), state.input(0).values.begin());
//   state.run_step_rt();
//   nn::TensorView embedding = state.output(0);
//
// Set-up is not real-time: it allocates and returns errors. Nothing that a
// file contains can make it crash or allocate without bound; refusals come
// back as Error values.
//
// Operators: Add Sub Mul Div Pow, Relu Sigmoid Tanh Exp Log Sqrt Abs Neg
// Reciprocal Floor Ceil Clip, Constant ConstantOfShape Shape Cast, Reshape
// Flatten Squeeze Unsqueeze Identity Dropout, Gather Concat Slice Transpose
// Pad, Conv ConvTranspose (1-D, 2-D), Einsum, GRU, MatMul Gemm, ReduceMax
// ReduceSum ReduceMean, MaxPool AveragePool GlobalAveragePool GlobalMaxPool,
// Softmax, BatchNormalization. Run-time tensors are f32; integer tensors
// (shapes, indices, axes) must be known at analysis. Refused: other element
// types, Pad modes other than constant, ConvTranspose output_shape and
// auto_pad SAME, 3-D convolutions and pools, GRU directions other than
// forward, layout 1, clip, activations and sequence_lens, MaxPool Indices,
// training modes, Einsum ellipsis.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "nn/dim.h"
#include "nn/plan.h"
#include "nn/tensor.h"

namespace orvena::nn {

namespace detail {
struct Graph;
}

class TypedModel;

// A parsed model whose input facts may still be changed. Element types and
// shapes that the file declares for its outputs are ignored: they come from
// inference.
class Model {
 public:
  static Expected<Model> load_bytes(std::span<const std::uint8_t> bytes);
  static Expected<Model> load_file(const std::string& path);

  Model(const Model& other);
  Model& operator=(const Model& other);
  Model(Model&&) noexcept;
  Model& operator=(Model&&) noexcept;
  ~Model();

  // The model's symbolic length (one symbol per model; asking again with the
  // same name returns the same dim).
  Dim symbol(std::string_view name);

  std::size_t input_count() const;
  std::size_t output_count() const;
  std::vector<std::string> input_names() const;
  std::vector<std::string> output_names() const;

  // Input `index` is f32 with this shape (integers and the symbol).
  Status set_input_fact(std::size_t index, Shape shape);
  // Input `index` is this constant: it is folded into the graph and is no
  // longer an input of the plan (integer inputs such as indices or axes).
  Status set_input_value(std::size_t index, Tensor value);
  // Keep these graph values as inputs / outputs, in this order. Nodes that no
  // selected output needs are dropped.
  Status select_inputs(const std::vector<std::string>& names);
  Status select_outputs(const std::vector<std::string>& names);

  // Type and shape inference with value propagation through shape
  // sub-graphs, constant folding and simplification.
  Expected<TypedModel> analyse() const;

 private:
  explicit Model(std::unique_ptr<detail::Graph> graph);
  std::unique_ptr<detail::Graph> graph_;
};

enum class Reduction { Max, Sum };

// An analysed graph: every value has a known element type and shape. A pulsed
// typed model consumes and produces one frame per step along the time axis.
class TypedModel {
 public:
  TypedModel(const TypedModel& other);
  TypedModel& operator=(const TypedModel& other);
  TypedModel(TypedModel&&) noexcept;
  TypedModel& operator=(TypedModel&&) noexcept;
  ~TypedModel();

  std::size_t input_count() const;
  std::size_t output_count() const;
  const std::string& input_name(std::size_t index) const;
  const std::string& output_name(std::size_t index) const;
  const Shape& input_shape(std::size_t index) const;
  const Shape& output_shape(std::size_t index) const;

  // Streams the graph along `symbol` with a pulse of one frame. Refused, with
  // the node named, when the time axis is merged into another axis, strided,
  // gathered or concatenated along.
  Expected<TypedModel> pulse(Dim symbol) const;
  bool is_pulsed() const;
  // Frames between an input frame and the output frame computed from it: the
  // output of step t + delay is the whole-graph output of frame t.
  std::int64_t output_delay(std::size_t index) const;

  // Graph edits. `input` names an existing value; the new node's output is
  // the value `name`, which select_outputs can then choose.
  Status add_reduce(const std::string& name, Reduction reduction, const std::string& input,
                    std::vector<std::int64_t> axes);  // reduced axes kept with size 1
  Status add_constant(const std::string& name, Tensor value);
  Status add_mul(const std::string& name, const std::string& a, const std::string& b);  // broadcasting
  Status select_outputs(const std::vector<std::string>& names);

  // Fuses and rewrites nodes for speed (results stay the same within float
  // rounding).
  Status optimise();
  // Needs every shape concrete apart from a pulsed time axis.
  Expected<Plan> plan() const;

 private:
  friend class Model;
  explicit TypedModel(std::unique_ptr<detail::Graph> graph);
  std::unique_ptr<detail::Graph> graph_;
};

}  // namespace orvena::nn
