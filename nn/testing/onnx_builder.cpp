/*
 * Assembles an ONNX model in a protobuf ModelProto, which Impl keeps out of the header. Calls
 * append to one graph whose parts are linked by name: the strings that constant and node_outputs
 * return are what later nodes take as inputs. ONNX wants nodes in topological order, so a node is
 * added after the ones it reads. bytes serialises what has been added up to then, so it comes
 * last.
 */
#include "nn/testing/onnx_builder.h"

#include <cctype>
#include <random>

#include "onnx/onnx_pb.h"

namespace orvena::nn::testing {

struct OnnxBuilder::Impl {
  onnx::ModelProto model;
  int counter = 0;
};

OnnxBuilder::OnnxBuilder(std::int64_t opset) : impl_(std::make_unique<Impl>()) {
  impl_->model.set_ir_version(7);
  auto* op = impl_->model.add_opset_import();
  op->set_domain("");
  op->set_version(opset);
  impl_->model.mutable_graph()->set_name("test");
}

// Defaulted here, where Impl is a complete type; unique_ptr cannot delete it from the header.
OnnxBuilder::~OnnxBuilder() = default;

void OnnxBuilder::input(const std::string& name, const std::vector<std::string>& dims) {
  auto* in = impl_->model.mutable_graph()->add_input();
  in->set_name(name);
  auto* t = in->mutable_type()->mutable_tensor_type();
  t->set_elem_type(onnx::TensorProto::FLOAT);
  for (const auto& d : dims) {
    auto* dim = t->mutable_shape()->add_dim();
    // The first character decides: "80" becomes a fixed size, "T" a symbolic one, so a name must
    // not begin with a digit. The cast matters because isdigit is undefined for negative char
    // values.
    if (!d.empty() && (std::isdigit(static_cast<unsigned char>(d[0])) != 0)) {
      dim->set_dim_value(std::stoll(d));
    } else {
      dim->set_dim_param(d);
    }
  }
}

std::string OnnxBuilder::constant(const std::string& name, const std::vector<std::int64_t>& shape,
                                  const std::vector<float>& values) {
  auto* t = impl_->model.mutable_graph()->add_initializer();
  t->set_name(name);
  t->set_data_type(onnx::TensorProto::FLOAT);
  for (auto d : shape) t->add_dims(d);
  // The floats are stored as their bytes in host order, which ONNX reads as little-endian. The
  // length is in bytes: 12 values take 48.
  t->set_raw_data(std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)));
  return name;
}

std::string OnnxBuilder::constant_i64(const std::string& name, const std::vector<std::int64_t>& shape,
                                      const std::vector<std::int64_t>& values) {
  auto* t = impl_->model.mutable_graph()->add_initializer();
  t->set_name(name);
  t->set_data_type(onnx::TensorProto::INT64);
  for (auto d : shape) t->add_dims(d);
  for (auto v : values) t->add_int64_data(v);
  return name;
}

std::vector<std::string> OnnxBuilder::node_outputs(const std::string& op, const std::vector<std::string>& inputs,
                                                   const std::vector<Attr>& attrs, int output_count) {
  auto* n = impl_->model.mutable_graph()->add_node();
  n->set_op_type(op);
  // One counter serves all operator types, so names cannot repeat: Conv_0, then Relu_1, whose
  // first output is Relu_1_out0.
  n->set_name(op + "_" + std::to_string(impl_->counter++));
  for (const auto& in : inputs) n->add_input(in);
  std::vector<std::string> outputs;
  for (int i = 0; i < output_count; ++i) {
    outputs.push_back(n->name() + "_out" + std::to_string(i));
    n->add_output(outputs.back());
  }
  for (const Attr& a : attrs) {
    auto* p = n->add_attribute();
    p->set_name(a.name);
    // Readers pick the value field by the type tag, so the two are set together.
    switch (a.kind) {
      case Attr::Kind::Int:
        p->set_type(onnx::AttributeProto::INT);
        p->set_i(a.i);
        break;
      case Attr::Kind::Ints:
        p->set_type(onnx::AttributeProto::INTS);
        for (auto v : a.ints) p->add_ints(v);
        break;
      case Attr::Kind::Float:
        p->set_type(onnx::AttributeProto::FLOAT);
        p->set_f(a.f);
        break;
      case Attr::Kind::String:
        p->set_type(onnx::AttributeProto::STRING);
        p->set_s(a.s);
        break;
    }
  }
  return outputs;
}

void OnnxBuilder::output(const std::string& name) {
  auto* out = impl_->model.mutable_graph()->add_output();
  out->set_name(name);
}

std::vector<std::uint8_t> OnnxBuilder::bytes() const {
  const std::string s = impl_->model.SerializeAsString();
  return {s.begin(), s.end()};
}

std::vector<float> random_values(std::size_t count, unsigned seed, float scale) {
  // The generator's sequence is fixed by the C++ standard but the distribution's is not, so values
  // repeat for a seed within one standard library.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(count);
  for (float& x : v) x = dist(rng);
  return v;
}

}  // namespace orvena::nn::testing
