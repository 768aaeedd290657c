/*
 * Writes the network as an ONNX graph, each step taking the previous output's name. The features
 * are turned into a one-channel image and pass a convolution stem and 3 + 4 + 6 + 3 = 16 residual
 * blocks. Mean and standard deviation over time then feed one fully connected layer. Weights come
 * from consecutive seeds, so the same seed gives the same model, and changing the order of the
 * draws changes the weights.
 */
#include "nn/testing/resnet34.h"

#include <cmath>
#include <string>

#include "nn/testing/onnx_builder.h"

namespace orvena::nn::testing {
namespace {

class ResNetWriter {
 public:
  // Keeps a reference to the builder, which must outlive the writer.
  ResNetWriter(OnnxBuilder& b, unsigned seed) : b_(b), seed_(seed) {}

  std::string conv_bn(const std::string& x, std::int64_t in, std::int64_t out, std::int64_t kernel, std::int64_t stride) {
    const std::string id = std::to_string(count_++);
    const std::int64_t fan_in = in * kernel * kernel;
    // Scaled so activations keep a similar size through the depth.
    const float scale = std::sqrt(3.0f / static_cast<float>(fan_in));
    const auto w = b_.constant("w" + id, {out, in, kernel, kernel},
                               random_values(static_cast<std::size_t>(out * fan_in), seed_++, scale));
    // Half the kernel keeps the size at stride 1 and halves it, rounding up, at stride 2: 80
    // becomes 40 with kernel 3 and kernel 1 alike, so a block and its shortcut agree.
    const std::int64_t pad = kernel / 2;
    const auto y = b_.node("Conv", {x, w},
                           {OnnxBuilder::ints("kernel_shape", {kernel, kernel}), OnnxBuilder::ints("strides", {stride, stride}),
                            OnnxBuilder::ints("pads", {pad, pad, pad, pad})});
    std::vector<float> gamma = random_values(static_cast<std::size_t>(out), seed_++, 0.2f);
    // Moves the scales to around 1, between 0.8 and 1.2. The variances get the same shift and so
    // stay positive, as the normalisation takes their square root.
    for (float& g : gamma) g += 1.0f;
    std::vector<float> var = random_values(static_cast<std::size_t>(out), seed_++, 0.2f);
    for (float& v : var) v += 1.0f;
    const auto s = b_.constant("bn_scale" + id, {out}, gamma);
    const auto t = b_.constant("bn_bias" + id, {out}, random_values(static_cast<std::size_t>(out), seed_++, 0.1f));
    const auto m = b_.constant("bn_mean" + id, {out}, random_values(static_cast<std::size_t>(out), seed_++, 0.1f));
    const auto v = b_.constant("bn_var" + id, {out}, var);
    return b_.node("BatchNormalization", {y, s, t, m, v}, {OnnxBuilder::real("epsilon", 1e-5f)});
  }

  std::string basic_block(const std::string& x, std::int64_t in, std::int64_t out, std::int64_t stride) {
    const auto a = b_.node("Relu", {conv_bn(x, in, out, 3, stride)});
    const auto c = conv_bn(a, out, out, 3, 1);
    // Add needs equal shapes, so a 1x1 convolution adapts the input when the stride or channel
    // count changes; otherwise the input passes through unchanged.
    const auto shortcut = stride != 1 || in != out ? conv_bn(x, in, out, 1, stride) : x;
    return b_.node("Relu", {b_.node("Add", {c, shortcut})});
  }

 private:
  OnnxBuilder& b_;
  unsigned seed_;
  int count_ = 0;
};

}  // namespace

std::vector<std::uint8_t> build_resnet34_speaker_model(unsigned seed, std::int64_t opset) {
  OnnxBuilder b(opset);
  b.input("feats", {"1", "T", "80"});
  ResNetWriter w(b, seed);
  const auto axes = b.constant_i64("axes1", {1}, {1});
  // [1, T, 80] → [1, 80, T] → [1, 1, 80, T]
  auto x = b.node("Transpose", {"feats"}, {OnnxBuilder::ints("perm", {0, 2, 1})});
  // Opset 13 moved the axes of Unsqueeze from an attribute to an input.
  x = opset >= 13 ? b.node("Unsqueeze", {x, axes}) : b.node("Unsqueeze", {x}, {OnnxBuilder::ints("axes", {1})});
  x = b.node("Relu", {w.conv_bn(x, 1, 32, 3, 1)});
  const std::int64_t blocks[4] = {3, 4, 6, 3};
  const std::int64_t channels[4] = {32, 64, 128, 256};
  std::int64_t in = 32;
  for (int stage = 0; stage < 4; ++stage) {
    for (std::int64_t i = 0; i < blocks[stage]; ++i) {
      // The first block of stages 1 to 3 halves both axes: 80 bins become 40, 20 and 10. Updating
      // in afterwards lets the stage's other blocks use the plain shortcut.
      x = w.basic_block(x, in, channels[stage], i == 0 && stage > 0 ? 2 : 1);
      in = channels[stage];
    }
  }
  // Statistics pooling over time: [1, 256, 10, T/8] → mean and std → [1, 5120].
  const auto shape = b.constant_i64("pool_shape", {3}, {1, 2560, -1});
  // Joins 256 channels and 10 bins into 2560 rows; -1 leaves the time length to be inferred, 19
  // for 148 input frames (74, 37, 19).
  const auto frames = b.node("Reshape", {x, shape});
  // ReduceMean takes its axes as an attribute up to opset 17, which bounds the opset this graph
  // can be built for.
  const auto mean = b.node("ReduceMean", {frames}, {OnnxBuilder::ints("axes", {-1}), OnnxBuilder::integer("keepdims", 1)});
  const auto centred = b.node("Sub", {frames, mean});
  const auto two = b.constant("two", {}, {2.0f});
  const auto var = b.node("ReduceMean", {b.node("Pow", {centred, two})},
                          {OnnxBuilder::ints("axes", {-1}), OnnxBuilder::integer("keepdims", 1)});
  const auto eps = b.constant("eps", {}, {1e-5f});
  const auto std = b.node("Sqrt", {b.node("Add", {var, eps})});
  const auto stats = b.node("Concat", {mean, std}, {OnnxBuilder::integer("axis", 1)});
  const auto flat = b.node("Flatten", {stats}, {OnnxBuilder::integer("axis", 1)});
  // The offset keeps these seeds clear of the convolutions': 36 of them at 5 draws use seed to
  // seed + 179.
  const auto fc_w = b.constant("fc_w", {256, 5120}, random_values(256 * 5120, seed + 1000, std::sqrt(3.0f / 5120.0f)));
  const auto fc_b = b.constant("fc_b", {256}, random_values(256, seed + 1001, 0.1f));
  b.output(b.node("Gemm", {flat, fc_w, fc_b}, {OnnxBuilder::integer("transB", 1)}));
  return b.bytes();
}

}  // namespace orvena::nn::testing
