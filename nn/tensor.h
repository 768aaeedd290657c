// Owned tensors for constants and test data, and views of the run state's
// buffers. Computation happens on f32; integer tensors (shapes, indices, axes)
// exist only while a graph is analysed and are folded away before planning.
//
//   nn::Tensor ch = nn::Tensor::f32({1, 1, 1, 1}, {1.0f / n});
//   typed.add_constant("ch", std::move(ch));
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace orvena::nn {

enum class DType : std::uint8_t { F32, I64, Bool };

struct Tensor {
  DType type = DType::F32;
  std::vector<std::int64_t> shape;
  std::vector<float> f32_values;    // when type is F32
  std::vector<std::int64_t> i64_values;  // when type is I64 or Bool (0 or 1)

  static Tensor f32(std::vector<std::int64_t> shape, std::vector<float> values);
  static Tensor i64(std::vector<std::int64_t> shape, std::vector<std::int64_t> values);
  static Tensor zeros(std::vector<std::int64_t> shape);
  std::int64_t element_count() const;
};

// A read-only f32 view into a run state (an output of the last step).
struct TensorView {
  std::span<const float> values;
  std::span<const std::int64_t> shape;
};

// A writable f32 view into a run state (an input written in place).
struct MutableTensorView {
  std::span<float> values;
  std::span<const std::int64_t> shape;
};

}  // namespace orvena::nn
