// Parses ONNX bytes (untrusted) into a Graph: sizes checked against dims,
// external data refused, allocations bounded by what the bytes hold.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/error.h"
#include "nn/detail/graph.h"

namespace orvena::nn::detail {

// The most elements one tensor may have anywhere in the runtime (256 MiB of
// f32; the largest tensor of the networks we run is about 1.3 M).
constexpr std::int64_t kMaxElements = std::int64_t{1} << 26;

Expected<std::unique_ptr<Graph>> parse_model(std::span<const std::uint8_t> bytes);

// One serialised TensorProto (the conformance suite's data files).
Expected<Tensor> parse_tensor_bytes(std::span<const std::uint8_t> bytes);

}  // namespace orvena::nn::detail
