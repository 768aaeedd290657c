// Writes the fuzzer's seed corpus: small models of the operators and
// patterns the runtime supports (one file each).
#include <fstream>
#include <string>

#include "nn/testing/onnx_builder.h"

using orvena::nn::testing::OnnxBuilder;
using orvena::nn::testing::random_values;

namespace {

// The temporary stream closes at the end of the statement, so the file is complete when this
// returns. The stream creates the file but no directories, so dir has to exist.
void write(const std::string& dir, const std::string& name, const OnnxBuilder& b) {
  const auto bytes = b.bytes();
  std::ofstream(dir + "/" + name + ".onnx", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                                  static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : ".";
  {
    OnnxBuilder b(13);
    b.input("x", {"1", "2", "5", "4"});
    // 3 · 2 · 3 · 3 = 54 values, for two input channels and three outputs. With a 3 × 3 kernel,
    // pads of 1 keep the 5 × 4 plane its size.
    const auto w = b.constant("w", {3, 2, 3, 3}, random_values(54, 1));
    b.output(b.node("Relu", {b.node("Conv", {"x", w}, {OnnxBuilder::ints("pads", {1, 1, 1, 1})})}));
    write(dir, "conv", b);
  }
  {
    OnnxBuilder b(12);
    b.input("x", {"3", "1", "4"});
    // ONNX stacks the GRU's two gates and its candidate state, so the second dimension is 3 ·
    // hidden_size = 6.
    const auto w = b.constant("w", {1, 6, 4}, random_values(24, 2));
    const auto r = b.constant("r", {1, 6, 2}, random_values(12, 3));
    b.output(b.node_outputs("GRU", {"x", w, r}, {OnnxBuilder::integer("hidden_size", 2)}, 2)[0]);
    write(dir, "gru", b);
  }
  {
    OnnxBuilder b(13);
    b.input("x", {"2", "6"});
    const auto shape = b.node("Shape", {"x"});
    const auto idx = b.constant_i64("idx", {}, {0});
    const auto first = b.node("Unsqueeze", {b.node("Gather", {shape, idx}), b.constant_i64("ax", {1}, {0})});
    // Gather with a scalar index takes 2 from the shape {2, 6}, and Unsqueeze makes it a list, so
    // the Reshape target is {2, -1}.
    const auto target = b.node("Concat", {first, b.constant_i64("m1", {1}, {-1})}, {OnnxBuilder::integer("axis", 0)});
    const auto pads = b.constant_i64("pads", {4}, {0, 1, 0, 1});
    b.output(b.node("Pad", {b.node("Reshape", {"x", target}), pads}));
    write(dir, "shape_graph", b);
  }
  {
    OnnxBuilder b(13);
    b.input("x", {"1", "4", "6"});
    const auto w = b.constant("w", {6, 3}, random_values(18, 4));
    const auto y = b.node("MatMul", {"x", w});
    // y is 1 × 4 × 3; the equation multiplies it by its own transpose, giving 1 × 4 × 4.
    b.output(b.node("Softmax", {b.node("Einsum", {y, y}, {OnnxBuilder::text("equation", "bij,bkj->bik")})}));
    write(dir, "matmul_einsum_softmax", b);
  }
  return 0;
}
