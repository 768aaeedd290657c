// The graph every stage works on: values (with their facts) and nodes in
// evaluation order. Model, TypedModel and the pulse pass all hold one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nn/dim.h"
#include "nn/tensor.h"

namespace orvena::nn::detail {

// Data known while the graph is analysed. Integer elements are dims, so a
// shape read from a tensor whose length is S keeps S inside.
struct Constant {
  DType type = DType::F32;
  std::vector<std::int64_t> shape;
  std::vector<float> f32;
  std::vector<Dim> ints;  // I64 and Bool

  std::int64_t element_count() const;
  bool is_concrete() const;  // no symbolic element
  static Constant from_tensor(const Tensor& tensor);
};

struct Value {
  std::string name;
  bool typed = false;  // type and shape known
  DType type = DType::F32;
  Shape shape;
  std::optional<Constant> constant;

  // Streaming facts of a pulsed graph. `delay`: the frame emitted at step i
  // is frame i − delay of the whole-graph tensor. `leading_zeros`: whole-graph
  // frames [0, leading_zeros) are known zeros (a front pad), so a consumer
  // with history may take them as its initial zeros.
  int time_axis = -1;
  std::int64_t delay = 0;
  std::int64_t leading_zeros = 0;
};

struct Attribute {
  enum class Kind : std::uint8_t { Int, Float, Ints, Floats, String, Tensor };
  std::string name;
  Kind kind = Kind::Int;
  std::int64_t i = 0;
  float f = 0;
  std::vector<std::int64_t> ints;
  std::vector<float> floats;
  std::string s;
  Tensor tensor;
};

constexpr int kNoValue = -1;

struct Node {
  std::string name;
  std::string op;
  std::vector<int> inputs;  // value indexes; kNoValue for an omitted optional input
  std::vector<int> outputs;
  std::vector<Attribute> attributes;

  const Attribute* attribute(std::string_view attribute_name) const;
  std::int64_t int_attr(std::string_view attribute_name, std::int64_t fallback) const;
  float float_attr(std::string_view attribute_name, float fallback) const;
  std::string string_attr(std::string_view attribute_name, std::string_view fallback) const;
  std::optional<std::vector<std::int64_t>> ints_attr(std::string_view attribute_name) const;
  void set_int(std::string_view attribute_name, std::int64_t value);
  void set_ints(std::string_view attribute_name, std::vector<std::int64_t> value);
  bool has_input(std::size_t index) const { return index < inputs.size() && inputs[index] != kNoValue; }
};

struct Graph {
  std::vector<Value> values;
  std::vector<Node> nodes;
  std::vector<int> inputs;
  std::vector<int> outputs;
  std::int64_t opset = 0;
  std::string symbol_name;  // empty until asked for
  bool analysed = false;
  bool pulsed = false;
  std::vector<std::int64_t> output_delays;  // per output, once pulsed

  std::optional<int> find_value(std::string_view name) const;
  int add_value(std::string name);
  // A fresh name based on `stem` that no value has.
  std::string unique_name(std::string_view stem) const;
  int add_constant(std::string name, Constant constant);
};

}  // namespace orvena::nn::detail
