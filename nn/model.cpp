/*
 * Loads an ONNX model from bytes or a read-only mapping, takes input facts and output choices, and
 * carries the graph through analysis, streaming, edits and planning. Both classes are thin owners
 * of one detail::Graph and hand the real work to functions in detail. Analysis and pulsing work on
 * a deep copy and return a new TypedModel, so a refusal leaves the source as it was; edits, output
 * selection and optimisation change the held graph in place. Standard exceptions thrown while
 * loading, analysing, pulsing or planning come back as Error values. Facts belong before analysis,
 * since a TypedModel has no way to set them.
 */
#include "nn/model.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "nn/detail/analysis.h"
#include "nn/detail/edits.h"
#include "nn/detail/graph.h"
#include "nn/detail/loader.h"
#include "nn/detail/optimise.h"
#include "nn/detail/plan_data.h"
#include "nn/detail/pulse.h"

namespace orvena::nn {

namespace {

// The largest model file accepted (the speaker models are tens of MB).
constexpr std::size_t kMaxModelBytes = std::size_t{1} << 30;

// Owns one mapping and unmaps it on destruction. A null pointer with size 0 stands for an empty
// file, which has nothing to unmap.
class MappedFile {
 public:
  MappedFile(void* data, std::size_t size) : data_(data), size_(size) {}
  ~MappedFile() {
    if (data_ != MAP_FAILED && size_ > 0) munmap(data_, size_);
  }
  // A copy would unmap the same pages a second time.
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(data_), size_}; }

 private:
  void* data_;
  std::size_t size_;
};

}  // namespace

Model::Model(std::unique_ptr<detail::Graph> graph) : graph_(std::move(graph)) {}
Model::Model(const Model& other) : graph_(std::make_unique<detail::Graph>(*other.graph_)) {}
Model& Model::operator=(const Model& other) {
  // The new graph is built before the old one is released, so assigning a model to itself works
  // and a copy that throws leaves this model unchanged.
  graph_ = std::make_unique<detail::Graph>(*other.graph_);
  return *this;
}
// Defaulted here, where Graph is a complete type, because unique_ptr needs that to delete it. A
// moved-from model holds a null graph and may only be assigned to or destroyed.
Model::Model(Model&&) noexcept = default;
Model& Model::operator=(Model&&) noexcept = default;
Model::~Model() = default;

Expected<Model> Model::load_bytes(std::span<const std::uint8_t> bytes) {
  try {
    auto graph = detail::parse_model(bytes);
    if (!graph) return Error("Cannot load the ONNX model", std::move(graph).error());
    return Model(std::move(*graph));
  } catch (const std::exception& e) {  // protobuf's allocation failures
    return Error("Cannot load the ONNX model", Error(e.what()));
  }
}

Expected<Model> Model::load_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("Cannot open " + path, Error(std::strerror(errno)));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return Error("Cannot open " + path, Error("not a regular file"));
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  // Checked before anything is mapped; exactly 1 GiB still passes.
  if (size > kMaxModelBytes) {
    ::close(fd);
    return Error("Cannot open " + path, Error("file too large"));
  }
  // mmap refuses a length of 0, so an empty file skips it and reaches the parser as an empty span.
  // A mapping stays valid after its descriptor is closed.
  void* data = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
  ::close(fd);
  if (data == MAP_FAILED) return Error("Cannot map " + path, Error(std::strerror(errno)));
  const MappedFile mapping(data, size);
  // The result is complete before `mapping` is destroyed, so the bytes stay mapped for the whole
  // parse.
  return load_bytes(mapping.bytes());
}

// The returned dim is 1*S + 0 whatever the name, so a second call with another name renames the
// symbol for the whole graph. The non-empty name also tells set_input_fact that the symbol exists.
Dim Model::symbol(std::string_view name) {
  graph_->symbol_name = std::string(name);
  return Dim::affine(1, 0);
}

std::size_t Model::input_count() const { return graph_->inputs.size(); }
std::size_t Model::output_count() const { return graph_->outputs.size(); }

std::vector<std::string> Model::input_names() const {
  std::vector<std::string> names;
  for (int id : graph_->inputs) names.push_back(graph_->values[id].name);
  return names;
}

std::vector<std::string> Model::output_names() const {
  std::vector<std::string> names;
  for (int id : graph_->outputs) names.push_back(graph_->values[id].name);
  return names;
}

Status Model::set_input_fact(std::size_t index, Shape shape) {
  if (index >= graph_->inputs.size()) return Error("no input " + std::to_string(index));
  // The dims are checked before the value is touched, so a refused shape changes nothing. Zero is
  // accepted.
  for (Dim d : shape) {
    if (d.is_symbolic() && graph_->symbol_name.empty()) return Error("a symbolic dim before the symbol was made");
    if (!d.is_symbolic() && d.value() < 0) return Error("negative dimension in an input fact");
  }
  detail::Value& v = graph_->values[graph_->inputs[index]];
  v.typed = true;
  v.type = DType::F32;
  v.shape = std::move(shape);
  v.constant.reset();
  return {};
}

Status Model::set_input_value(std::size_t index, Tensor value) {
  if (index >= graph_->inputs.size()) return Error("no input " + std::to_string(index));
  const std::int64_t count = value.element_count();
  // Only the array that matches the type is counted: an f32 tensor of shape {2, 3} must hold six
  // f32 values.
  const std::size_t held = value.type == DType::F32 ? value.f32_values.size() : value.i64_values.size();
  if (count < 0 || static_cast<std::size_t>(count) != held) return Error("the value's data does not match its shape");
  const int id = graph_->inputs[index];
  detail::Value& v = graph_->values[id];
  v.typed = true;
  v.type = value.type;
  v.shape.assign(value.shape.begin(), value.shape.end());
  v.constant = detail::Constant::from_tensor(value);
  // The value stays in the graph under the same id, but later inputs move down by one: once input
  // 1 of three is fixed, the old input 2 is input 1.
  graph_->inputs.erase(graph_->inputs.begin() + static_cast<std::ptrdiff_t>(index));
  return {};
}

Status Model::select_inputs(const std::vector<std::string>& names) {
  return detail::select_values(*graph_, names, graph_->inputs);
}

Status Model::select_outputs(const std::vector<std::string>& names) {
  return detail::select_values(*graph_, names, graph_->outputs);
}

Expected<TypedModel> Model::analyse() const {
  auto graph = std::make_unique<detail::Graph>(*graph_);
  try {
    if (auto s = detail::analyse_graph(*graph); !s) return Error("Cannot analyse the ONNX model", std::move(s).error());
  } catch (const std::exception& e) {
    return Error("Cannot analyse the ONNX model", Error(e.what()));
  }
  return TypedModel(std::move(graph));
}

TypedModel::TypedModel(std::unique_ptr<detail::Graph> graph) : graph_(std::move(graph)) {}
TypedModel::TypedModel(const TypedModel& other) : graph_(std::make_unique<detail::Graph>(*other.graph_)) {}
TypedModel& TypedModel::operator=(const TypedModel& other) {
  graph_ = std::make_unique<detail::Graph>(*other.graph_);
  return *this;
}
TypedModel::TypedModel(TypedModel&&) noexcept = default;
TypedModel& TypedModel::operator=(TypedModel&&) noexcept = default;
TypedModel::~TypedModel() = default;

std::size_t TypedModel::input_count() const { return graph_->inputs.size(); }
std::size_t TypedModel::output_count() const { return graph_->outputs.size(); }
// at() throws std::out_of_range for a bad index. The name is a reference into the graph, so it
// must not outlive this model.
const std::string& TypedModel::input_name(std::size_t index) const { return graph_->values[graph_->inputs.at(index)].name; }
const std::string& TypedModel::output_name(std::size_t index) const { return graph_->values[graph_->outputs.at(index)].name; }
const Shape& TypedModel::input_shape(std::size_t index) const { return graph_->values[graph_->inputs.at(index)].shape; }
const Shape& TypedModel::output_shape(std::size_t index) const { return graph_->values[graph_->outputs.at(index)].shape; }

Expected<TypedModel> TypedModel::pulse(Dim symbol) const {
  // The check is on the dim and not on its name: a fixed length or a multiple such as 2*S is
  // refused.
  if (!(symbol == Dim::affine(1, 0))) return Error("Cannot stream the model", Error("not the model's symbol"));
  if (graph_->pulsed) return Error("Cannot stream the model", Error("the model is already streaming"));
  auto graph = std::make_unique<detail::Graph>(*graph_);
  try {
    if (auto s = detail::pulse_graph(*graph); !s) return Error("Cannot stream the model", std::move(s).error());
  } catch (const std::exception& e) {
    return Error("Cannot stream the model", Error(e.what()));
  }
  return TypedModel(std::move(graph));
}

bool TypedModel::is_pulsed() const { return graph_->pulsed; }

// An index without a recorded delay gives 0 and not an error.
std::int64_t TypedModel::output_delay(std::size_t index) const {
  return index < graph_->output_delays.size() ? graph_->output_delays[index] : 0;
}

Status TypedModel::add_reduce(const std::string& name, Reduction reduction, const std::string& input,
                              std::vector<std::int64_t> axes) {
  return detail::add_reduce(*graph_, name, reduction == Reduction::Max ? "ReduceMax" : "ReduceSum", input, std::move(axes));
}

Status TypedModel::add_constant(const std::string& name, Tensor value) {
  return detail::add_constant(*graph_, name, std::move(value));
}

Status TypedModel::add_mul(const std::string& name, const std::string& a, const std::string& b) {
  return detail::add_mul(*graph_, name, a, b);
}

Status TypedModel::select_outputs(const std::vector<std::string>& names) {
  // Resolved into a local list because the loop below still needs the old outputs, whose positions
  // index output_delays.
  std::vector<int> ids;
  if (auto s = detail::select_values(*graph_, names, ids); !s) return s;
  std::vector<std::int64_t> delays;
  for (int id : ids) {
    auto it = std::find(graph_->outputs.begin(), graph_->outputs.end(), id);
    // A value that is already an output keeps its recorded delay; another takes the delay stored
    // on the value itself. With pulsed outputs {a, b} delayed by {2, 0}, selecting {b, c} gives
    // {0, delay of c}.
    delays.push_back(graph_->pulsed ? graph_->values[id].delay : 0);
    if (it != graph_->outputs.end() && !graph_->output_delays.empty()) {
      delays.back() = graph_->output_delays[static_cast<std::size_t>(it - graph_->outputs.begin())];
    }
  }
  graph_->outputs = std::move(ids);
  if (graph_->pulsed) graph_->output_delays = std::move(delays);
  // Runs after the outputs are replaced, so that it works from the new selection.
  return detail::order_nodes(*graph_);
}

Status TypedModel::optimise() { return detail::optimise_graph(*graph_); }

Expected<Plan> TypedModel::plan() const {
  try {
    auto data = detail::build_plan(*graph_);
    if (!data) return Error("Cannot plan the ONNX model", std::move(data).error());
    return Plan(std::move(*data));
  } catch (const std::exception& e) {
    return Error("Cannot plan the ONNX model", Error(e.what()));
  }
}

}  // namespace orvena::nn
