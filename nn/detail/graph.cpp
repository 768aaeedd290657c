/*
 * Holds the basic operations on the graph: constants, typed attribute access and the value table.
 * A value's id is its index in `values`, and nodes refer to values by that id, so entries must not
 * be reordered or removed from the middle. Names are only for lookup, and the adding functions do
 * not check that they are unique.
 */
#include "nn/detail/graph.h"

#include <algorithm>

namespace orvena::nn::detail {

// A scalar has an empty shape and counts 1; any zero dimension makes the count 0.
std::int64_t Constant::element_count() const {
  std::int64_t n = 1;
  for (std::int64_t d : shape) n *= d;
  return n;
}

bool Constant::is_concrete() const {
  // A float constant leaves `ints` empty and is therefore concrete.
  return std::none_of(ints.begin(), ints.end(), [](Dim d) { return d.is_symbolic(); });
}

Constant Constant::from_tensor(const Tensor& tensor) {
  Constant c;
  c.type = tensor.type;
  c.shape = tensor.shape;
  if (tensor.type == DType::F32) {
    c.f32 = tensor.f32_values;
  } else {
    // Integers are widened to Dim so that later shape arithmetic can mix known and symbolic
    // lengths.
    c.ints.assign(tensor.i64_values.begin(), tensor.i64_values.end());
  }
  return c;
}

// The pointer goes into `attributes` and may dangle once set_int or set_ints appends another one.
const Attribute* Node::attribute(std::string_view attribute_name) const {
  for (const Attribute& a : attributes) {
    if (a.name == attribute_name) return &a;
  }
  return nullptr;
}

std::int64_t Node::int_attr(std::string_view attribute_name, std::int64_t fallback) const {
  const Attribute* a = attribute(attribute_name);
  // An attribute of another kind is treated like an absent one and gives the fallback, without an
  // error.
  return a && a->kind == Attribute::Kind::Int ? a->i : fallback;
}

float Node::float_attr(std::string_view attribute_name, float fallback) const {
  const Attribute* a = attribute(attribute_name);
  return a && a->kind == Attribute::Kind::Float ? a->f : fallback;
}

std::string Node::string_attr(std::string_view attribute_name, std::string_view fallback) const {
  const Attribute* a = attribute(attribute_name);
  return a && a->kind == Attribute::Kind::String ? a->s : std::string(fallback);
}

std::optional<std::vector<std::int64_t>> Node::ints_attr(std::string_view attribute_name) const {
  const Attribute* a = attribute(attribute_name);
  if (!a || a->kind != Attribute::Kind::Ints) return std::nullopt;
  return a->ints;
}

void Node::set_int(std::string_view attribute_name, std::int64_t value) {
  for (Attribute& a : attributes) {
    if (a.name == attribute_name) {
      // Overwrites in place, kind included, so that setting an attribute twice does not leave two
      // of the same name.
      a.kind = Attribute::Kind::Int;
      a.i = value;
      return;
    }
  }
  Attribute a;
  a.name = std::string(attribute_name);
  a.kind = Attribute::Kind::Int;
  a.i = value;
  attributes.push_back(std::move(a));
}

void Node::set_ints(std::string_view attribute_name, std::vector<std::int64_t> value) {
  for (Attribute& a : attributes) {
    if (a.name == attribute_name) {
      a.kind = Attribute::Kind::Ints;
      a.ints = std::move(value);
      return;
    }
  }
  Attribute a;
  a.name = std::string(attribute_name);
  a.kind = Attribute::Kind::Ints;
  a.ints = std::move(value);
  attributes.push_back(std::move(a));
}

// A linear search that returns the first match, so with two equal names the later value cannot be
// found.
std::optional<int> Graph::find_value(std::string_view name) const {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i].name == name) return static_cast<int>(i);
  }
  return std::nullopt;
}

int Graph::add_value(std::string name) {
  Value v;
  v.name = std::move(name);
  // May move the whole table; references to values taken before this call are no longer valid,
  // while ids are.
  values.push_back(std::move(v));
  return static_cast<int>(values.size() - 1);
}

// With x.0 and x.1 taken, the stem x gives x.2. The name is not reserved: add the value before
// asking again, or the same name comes back.
std::string Graph::unique_name(std::string_view stem) const {
  for (int i = 0;; ++i) {
    std::string candidate = std::string(stem) + "." + std::to_string(i);
    if (!find_value(candidate)) return candidate;
  }
}

int Graph::add_constant(std::string name, Constant constant) {
  const int id = add_value(std::move(name));
  Value& v = values[id];
  v.typed = true;
  v.type = constant.type;
  v.shape.assign(constant.shape.begin(), constant.shape.end());
  // Moved last, since the type and shape above are still read from it.
  v.constant = std::move(constant);
  return id;
}

}  // namespace orvena::nn::detail
