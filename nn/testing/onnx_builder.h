// Test and benchmark support: writes small ONNX models with the protobuf
// classes, so tests build the graphs they need instead of shipping files.
//
//   OnnxBuilder b(13);
//   b.input("x", {"1", "4", "S", "8"});
//   auto w = b.constant("w", {4, 1, 3, 1}, random_values(12, 1));
//   auto y = b.node("Conv", {"x", w}, {OnnxBuilder::ints("kernel_shape", {3, 1})});
//   b.output(y);
//   std::vector<std::uint8_t> bytes = b.bytes();
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvena::nn::testing {

class OnnxBuilder {
 public:
  struct Attr {
    std::string name;
    enum class Kind { Int, Ints, Float, String } kind;
    std::int64_t i = 0;
    std::vector<std::int64_t> ints;
    float f = 0;
    std::string s;
  };
  static Attr integer(std::string name, std::int64_t v) { return {std::move(name), Attr::Kind::Int, v, {}, 0, {}}; }
  static Attr ints(std::string name, std::vector<std::int64_t> v) {
    return {std::move(name), Attr::Kind::Ints, 0, std::move(v), 0, {}};
  }
  static Attr real(std::string name, float v) { return {std::move(name), Attr::Kind::Float, 0, {}, v, {}}; }
  static Attr text(std::string name, std::string v) { return {std::move(name), Attr::Kind::String, 0, {}, 0, std::move(v)}; }

  explicit OnnxBuilder(std::int64_t opset = 13);
  ~OnnxBuilder();
  OnnxBuilder(const OnnxBuilder&) = delete;
  OnnxBuilder& operator=(const OnnxBuilder&) = delete;

  // Dims are numbers or names ("S").
  void input(const std::string& name, const std::vector<std::string>& dims);
  std::string constant(const std::string& name, const std::vector<std::int64_t>& shape, const std::vector<float>& values);
  std::string constant_i64(const std::string& name, const std::vector<std::int64_t>& shape,
                           const std::vector<std::int64_t>& values);
  // Returns the names of the node's outputs (generated, unique).
  std::vector<std::string> node_outputs(const std::string& op, const std::vector<std::string>& inputs,
                                        const std::vector<Attr>& attrs, int output_count);
  std::string node(const std::string& op, const std::vector<std::string>& inputs, const std::vector<Attr>& attrs = {}) {
    return node_outputs(op, inputs, attrs, 1)[0];
  }
  void output(const std::string& name);
  std::vector<std::uint8_t> bytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Deterministic values in [−scale, scale).
std::vector<float> random_values(std::size_t count, unsigned seed, float scale = 1.0f);

}  // namespace orvena::nn::testing
