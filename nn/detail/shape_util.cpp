/*
 * Stateless shape helpers: axis and broadcast rules, which accept symbolic dimensions, and the
 * step from a symbolic shape to plain integers and element counts.
 */
#include "nn/detail/shape_util.h"

#include <string>

#include "nn/detail/loader.h"

namespace orvena::nn::detail {

std::optional<std::int64_t> normalize_axis(std::int64_t axis, std::int64_t rank) {
  if (axis < -rank || axis >= rank) return std::nullopt;
  return axis < 0 ? axis + rank : axis;
}

std::optional<Shape> broadcast(const Shape& a, const Shape& b) {
  const std::size_t rank = std::max(a.size(), b.size());
  Shape out(rank);
  for (std::size_t i = 0; i < rank; ++i) {
    // Shapes align at the right and missing leading axes count as 1: {S, 1} with {4, 1, 32} gives
    // {4, S, 32}. S matches only itself or 1, since its length is unknown.
    const Dim da = i + a.size() >= rank ? a[i + a.size() - rank] : Dim(1);
    const Dim db = i + b.size() >= rank ? b[i + b.size() - rank] : Dim(1);
    if (da == db || db == Dim(1)) {
      out[i] = da;
    } else if (da == Dim(1)) {
      out[i] = db;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::optional<std::vector<std::int64_t>> concrete(const Shape& shape) {
  std::vector<std::int64_t> out;
  out.reserve(shape.size());
  for (Dim d : shape) {
    if (d.is_symbolic() || d.value() < 0) return std::nullopt;
    out.push_back(d.value());
  }
  return out;
}

// No dimensions give 1, the count of a scalar. The product must fit in 64 bits; checked_count is
// the variant that tests this.
std::int64_t product(std::span<const std::int64_t> dims) {
  std::int64_t n = 1;
  for (std::int64_t d : dims) n *= d;
  return n;
}

// Row-major strides in elements, built from the last axis backwards: {2, 3, 4} gives {12, 4, 1},
// and rank 0 gives an empty list.
std::vector<std::int64_t> strides_of(std::span<const std::int64_t> dims) {
  std::vector<std::int64_t> strides(dims.size(), 1);
  for (std::size_t i = dims.size(); i-- > 1;) strides[i - 1] = strides[i] * dims[i];
  return strides;
}

Expected<std::int64_t> checked_count(const Shape& shape) {
  std::int64_t n = 1;
  for (Dim d : shape) {
    if (d.is_symbolic()) return Error("shape " + to_string(shape) + " is not concrete");
    if (d.value() < 0) return Error("negative dimension in " + to_string(shape));
    // The bound is tested after each factor, so n stays small enough to go on with. A zero
    // dimension is valid and gives 0.
    if (__builtin_mul_overflow(n, d.value(), &n) || n > kMaxElements) {
      return Error("tensor of shape " + to_string(shape) + " is too large");
    }
  }
  return n;
}

}  // namespace orvena::nn::detail
