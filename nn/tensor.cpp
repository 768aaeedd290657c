/*
 * Builds tensors whose type tag matches the value vector they fill; the caller of f32 and i64
 * supplies as many values as the shape's product.
 */
#include "nn/tensor.h"

#include <utility>

namespace orvena::nn {

Tensor Tensor::f32(std::vector<std::int64_t> shape, std::vector<float> values) {
  Tensor t;
  t.type = DType::F32;
  t.shape = std::move(shape);
  t.f32_values = std::move(values);
  return t;
}

Tensor Tensor::i64(std::vector<std::int64_t> shape, std::vector<std::int64_t> values) {
  Tensor t;
  t.type = DType::I64;
  t.shape = std::move(shape);
  t.i64_values = std::move(values);
  return t;
}

Tensor Tensor::zeros(std::vector<std::int64_t> shape) {
  Tensor t;
  t.shape = std::move(shape);
  t.f32_values.assign(static_cast<std::size_t>(t.element_count()), 0.0f);
  return t;
}

std::int64_t Tensor::element_count() const {
  // Starting at 1 gives a scalar's empty shape one element; a zero dimension gives 0.
  std::int64_t n = 1;
  for (std::int64_t d : shape) n *= d;
  return n;
}

}  // namespace orvena::nn
