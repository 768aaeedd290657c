/*
 * Decodes protobuf bytes into a Graph in one pass over initializers, declared inputs, nodes and
 * outputs, in that order. The file links these by name, and GraphBuilder gives each name one index
 * in graph.values, so the order decides what a name means: an input that repeats an initializer
 * stays a constant, and a node output that hits either one is refused. Tensors take the same
 * parser whether they are initializers, attributes or standalone files. The first failure returns
 * an Error and the partly built graph is dropped.
 */
#include "nn/detail/loader.h"

#include <climits>
#include <cstring>
#include <string>
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "onnx/onnx_pb.h"

namespace orvena::nn::detail {
namespace {

// Tests the limit after each factor, so n never passes kMaxElements on the way. No dims give 1, a
// scalar. A zero dim gives 0, but only from its position on: {0, 2^27} passes, while {2^27, 0} is
// refused at the first factor.
Expected<std::int64_t> checked_count(const google::protobuf::RepeatedField<std::int64_t>& dims) {
  std::int64_t n = 1;
  for (std::int64_t d : dims) {
    if (d < 0) return Error("negative dimension " + std::to_string(d));
    if (__builtin_mul_overflow(n, d, &n) || n > kMaxElements) return Error("tensor too large");
  }
  return n;
}

// The byte count must match exactly before the vector is allocated, so a short file cannot claim a
// large tensor: floats with dims {2, 3} need 24 bytes. The bytes are copied as they stand, and
// ONNX stores raw data little-endian, so this relies on a little-endian host.
template <class T>
Expected<std::vector<T>> raw_values(const std::string& raw, std::int64_t count) {
  if (raw.size() != static_cast<std::size_t>(count) * sizeof(T)) {
    return Error("raw data holds " + std::to_string(raw.size()) + " bytes, dims need " +
                 std::to_string(count * static_cast<std::int64_t>(sizeof(T))));
  }
  std::vector<T> out(static_cast<std::size_t>(count));
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (count) std::memcpy(out.data(), raw.data(), raw.size());
  return out;
}

// Values come either as raw bytes or in the typed field for the element type. Both routes must
// supply exactly the number of elements the dims ask for, so a returned tensor has a shape that
// agrees with its values.
Expected<Tensor> parse_tensor(const onnx::TensorProto& proto) {
  if (proto.data_location() == onnx::TensorProto::EXTERNAL || proto.external_data_size() > 0) {
    return Error("external tensor data is not allowed");
  }
  if (proto.has_segment()) return Error("segmented tensors are not supported");
  auto count = checked_count(proto.dims());
  if (!count) return std::move(count).error();
  const std::int64_t n = *count;
  Tensor t;
  t.shape.assign(proto.dims().begin(), proto.dims().end());
  const bool raw = proto.has_raw_data();
  auto size_error = [&](int held) {
    return Error("tensor holds " + std::to_string(held) + " values, dims need " + std::to_string(n));
  };
  switch (proto.data_type()) {
    case onnx::TensorProto::FLOAT: {
      t.type = DType::F32;
      if (raw) {
        auto v = raw_values<float>(proto.raw_data(), n);
        if (!v) return std::move(v).error();
        t.f32_values = std::move(*v);
      } else {
        if (proto.float_data_size() != n) return size_error(proto.float_data_size());
        t.f32_values.assign(proto.float_data().begin(), proto.float_data().end());
      }
      return t;
    }
    case onnx::TensorProto::INT64: {
      t.type = DType::I64;
      if (raw) {
        auto v = raw_values<std::int64_t>(proto.raw_data(), n);
        if (!v) return std::move(v).error();
        t.i64_values = std::move(*v);
      } else {
        if (proto.int64_data_size() != n) return size_error(proto.int64_data_size());
        t.i64_values.assign(proto.int64_data().begin(), proto.int64_data().end());
      }
      return t;
    }
    // INT32 is widened to I64 on load. Both types share int32_data when not raw, but their raw
    // forms differ: one byte per BOOL, four per INT32.
    case onnx::TensorProto::INT32:
    case onnx::TensorProto::BOOL: {
      const bool is_bool = proto.data_type() == onnx::TensorProto::BOOL;
      t.type = is_bool ? DType::Bool : DType::I64;
      if (raw) {
        if (is_bool) {
          auto v = raw_values<std::uint8_t>(proto.raw_data(), n);
          if (!v) return std::move(v).error();
          t.i64_values.assign(v->begin(), v->end());
        } else {
          auto v = raw_values<std::int32_t>(proto.raw_data(), n);
          if (!v) return std::move(v).error();
          t.i64_values.assign(v->begin(), v->end());
        }
      } else {
        if (proto.int32_data_size() != n) return size_error(proto.int32_data_size());
        t.i64_values.assign(proto.int32_data().begin(), proto.int32_data().end());
      }
      // A file may store true as any nonzero number, 2 for instance; after this a Bool tensor
      // holds only 0 and 1.
      if (is_bool) {
        for (auto& v : t.i64_values) v = v != 0;
      }
      return t;
    }
    default:
      return Error("unsupported element type " + std::to_string(proto.data_type()));
  }
}

// Fills the one field that belongs to the kind and leaves the others at their defaults, so a
// reader has to go by kind: an unset i and a real 0 look alike.
Expected<Attribute> parse_attribute(const onnx::AttributeProto& proto) {
  Attribute a;
  a.name = proto.name();
  switch (proto.type()) {
    case onnx::AttributeProto::INT:
      a.kind = Attribute::Kind::Int;
      a.i = proto.i();
      return a;
    case onnx::AttributeProto::FLOAT:
      a.kind = Attribute::Kind::Float;
      a.f = proto.f();
      return a;
    case onnx::AttributeProto::INTS:
      a.kind = Attribute::Kind::Ints;
      a.ints.assign(proto.ints().begin(), proto.ints().end());
      return a;
    case onnx::AttributeProto::FLOATS:
      a.kind = Attribute::Kind::Floats;
      a.floats.assign(proto.floats().begin(), proto.floats().end());
      return a;
    case onnx::AttributeProto::STRING:
      a.kind = Attribute::Kind::String;
      a.s = proto.s();
      return a;
    case onnx::AttributeProto::TENSOR: {
      a.kind = Attribute::Kind::Tensor;
      auto t = parse_tensor(proto.t());
      if (!t) return Error("attribute " + proto.name(), std::move(t).error());
      a.tensor = std::move(*t);
      return a;
    }
    default:
      return Error("attribute " + proto.name() + " has an unsupported kind (graphs, sparse tensors)");
  }
}

// Element types and concrete shapes of the inputs the file declares; a
// symbolic or missing dim leaves the input untyped until a fact is set.
void declare_input(const onnx::ValueInfoProto& info, Value& value) {
  if (!info.type().has_tensor_type()) return;
  const auto& tensor_type = info.type().tensor_type();
  if (tensor_type.elem_type() != onnx::TensorProto::FLOAT) {
    value.type = tensor_type.elem_type() == onnx::TensorProto::BOOL ? DType::Bool : DType::I64;
  }
  if (!tensor_type.has_shape()) return;
  Shape shape;
  for (const auto& dim : tensor_type.shape().dim()) {
    // Leaving here discards the dims gathered so far, so a value never carries half a shape: dims
    // {1, symbolic} leave shape empty and typed false, though the element type set above remains.
    if (!dim.has_dim_value() || dim.dim_value() < 0) return;
    shape.push_back(Dim(dim.dim_value()));
  }
  value.shape = std::move(shape);
  value.typed = true;
}

// Name to index map used while one graph is read. value() creates an entry on first use, so a name
// may be read before the node that produces it has been seen; known() looks without creating.
class GraphBuilder {
 public:
  explicit GraphBuilder(Graph& graph) : graph_(graph) {}

  int value(const std::string& name) {
    auto it = ids_.find(name);
    if (it != ids_.end()) return it->second;
    const int id = graph_.add_value(name);
    ids_.emplace(name, id);
    return id;
  }
  bool known(const std::string& name) const { return ids_.count(name) != 0; }

 private:
  Graph& graph_;
  std::unordered_map<std::string, int> ids_;
};

// An input name that nothing has produced yet simply becomes an untyped value, so the nodes need
// not be sorted at this point.
Status parse_graph(const onnx::GraphProto& proto, Graph& graph) {
  GraphBuilder builder(graph);
  for (const auto& init : proto.initializer()) {
    if (builder.known(init.name())) return Error("initializer " + init.name() + " defined twice");
    auto t = parse_tensor(init);
    if (!t) return Error("initializer " + init.name(), std::move(t).error());
    const int id = builder.value(init.name());
    // Taken after builder.value(), because adding a value can grow graph.values and move its
    // elements. The reference must not be used past the next such call.
    Value& v = graph.values[id];
    v.typed = true;
    v.type = t->type;
    v.shape.assign(t->shape.begin(), t->shape.end());
    v.constant = Constant::from_tensor(*t);
  }
  for (const auto& input : proto.input()) {
    // Has to be asked before value() registers the name, or every input would look like an
    // initializer and none would reach graph.inputs.
    const bool is_initializer = builder.known(input.name());
    const int id = builder.value(input.name());
    if (is_initializer) continue;  // a default value: treated as the constant it is
    declare_input(input, graph.values[id]);
    graph.inputs.push_back(id);
  }
  std::unordered_set<int> produced;
  for (const auto& node_proto : proto.node()) {
    if (!node_proto.domain().empty() && node_proto.domain() != "ai.onnx") {
      return Error("node " + node_proto.name() + " uses the operator domain " + node_proto.domain());
    }
    Node node;
    node.name = node_proto.name();
    node.op = node_proto.op_type();
    // "nn." names the runtime's own operators and attributes; a file may not use them.
    if (node.op.rfind("nn.", 0) == 0) return Error("node " + node.name + " uses the reserved operator " + node.op);
    for (const auto& a : node_proto.attribute()) {
      if (a.name().rfind("nn.", 0) == 0) return Error("node " + node.name + " uses the reserved attribute " + a.name());
      auto attribute = parse_attribute(a);
      if (!attribute) return Error("node " + node.name + " (" + node.op + ")", std::move(attribute).error());
      node.attributes.push_back(std::move(*attribute));
    }
    for (const auto& name : node_proto.input()) node.inputs.push_back(name.empty() ? kNoValue : builder.value(name));
    for (const auto& name : node_proto.output()) {
      // An omitted optional output keeps its slot, so the outputs after it stay at the positions
      // the operator gives them.
      if (name.empty()) {
        node.outputs.push_back(kNoValue);
        continue;
      }
      const int id = builder.value(name);
      const Value& existing = graph.values[id];
      const bool is_input = std::find(graph.inputs.begin(), graph.inputs.end(), id) != graph.inputs.end();
      // Each value has one source. The three tests cover initializers, graph inputs and outputs of
      // nodes seen so far; an id that exists only because an earlier node reads it passes.
      if (existing.constant || is_input || !produced.insert(id).second) return Error("value " + name + " is produced twice");
      node.outputs.push_back(id);
    }
    graph.nodes.push_back(std::move(node));
  }
  for (const auto& output : proto.output()) graph.outputs.push_back(builder.value(output.name()));
  return {};
}

}  // namespace

Expected<Tensor> parse_tensor_bytes(std::span<const std::uint8_t> bytes) {
  // ParseFromArray takes its size as an int, so a larger span would be cut down by the cast.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return Error("tensor file too large");
  onnx::TensorProto proto;
  if (!proto.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return Error("not a valid tensor");
  return parse_tensor(proto);
}

Expected<std::unique_ptr<Graph>> parse_model(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return Error("model file too large");
  onnx::ModelProto proto;
  if (!proto.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return Error("not a valid ONNX model");
  }
  if (!proto.has_graph()) return Error("the model has no graph");
  auto graph = std::make_unique<Graph>();
  for (const auto& opset : proto.opset_import()) {
    // Both spellings mean the standard ONNX domain. If it is imported more than once the last
    // version wins, and 0 counts as not imported.
    if (opset.domain().empty() || opset.domain() == "ai.onnx") graph->opset = opset.version();
  }
  if (graph->opset == 0) return Error("the model imports no standard operator set");
  auto status = parse_graph(proto.graph(), *graph);
  if (!status) return std::move(status).error();
  return graph;
}

}  // namespace orvena::nn::detail
