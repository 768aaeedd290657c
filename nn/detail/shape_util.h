// Shape arithmetic shared by the operators.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "nn/dim.h"

namespace orvena::nn::detail {

// Axis in [-rank, rank) to [0, rank); nullopt when out of range.
std::optional<std::int64_t> normalize_axis(std::int64_t axis, std::int64_t rank);

// Numpy broadcasting of two shapes; nullopt when they do not broadcast.
std::optional<Shape> broadcast(const Shape& a, const Shape& b);

std::optional<std::vector<std::int64_t>> concrete(const Shape& shape);
std::int64_t product(std::span<const std::int64_t> dims);
std::vector<std::int64_t> strides_of(std::span<const std::int64_t> dims);
// Element count of a shape when it is concrete and within the runtime's bound.
Expected<std::int64_t> checked_count(const Shape& shape);

}  // namespace orvena::nn::detail
