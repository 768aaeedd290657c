// The stored weight table of the recurrent denoiser and its parser.
//
// The table is six layer records, each a 3-byte header (n_in, n_out,
// activation) followed by signed 8-bit values that stand for value / 256:
//   dense: weights [n_in][n_out], biases [n_out]
//   GRU:   input weights [n_in][3 n_out], recurrent weights [n_out][3 n_out],
//          biases [3 n_out]; each row holds the update, reset and candidate
//          gates one after the other.
// The parsed model only views the bytes it was given; they must outlive it.
//
//   auto model = parse_rnn_weights(embedded_rnn_weights());
//   if (!model) return Error("Cannot load the denoiser", model.error());
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "rnnoise/activation.h"

namespace orvena::rnnoise {

// Layer widths are stored in 7 bits, so 128 bounds every working buffer.
inline constexpr std::size_t kMaxLayerWidth = 128;

struct DenseLayer {
  std::size_t n_in = 0;
  std::size_t n_out = 0;
  Activation activation = Activation::Tanh;
  std::span<const std::int8_t> weights;  // n_in x n_out, input-major
  std::span<const std::int8_t> biases;   // n_out
};

struct GruLayer {
  std::size_t n_in = 0;
  std::size_t n_out = 0;
  Activation activation = Activation::Tanh;  // of the candidate
  std::span<const std::int8_t> input_weights;      // n_in x 3 n_out, input-major
  std::span<const std::int8_t> recurrent_weights;  // n_out x 3 n_out, input-major
  std::span<const std::int8_t> biases;             // 3 n_out
};

// The six layers in table order.
struct RnnWeights {
  DenseLayer input_dense;     // 42 features -> 24, tanh
  GruLayer vad_gru;           // 24 -> 24
  GruLayer noise_gru;         // input dense + voice activity + features -> 48
  GruLayer denoise_gru;       // voice activity + noise + features -> 96
  DenseLayer denoise_output;  // 96 -> 22 band gains, sigmoid
  DenseLayer vad_output;      // 24 -> 1 voice-activity probability, sigmoid
};

struct ParsedGruLayer {
  GruLayer layer;
  std::span<const std::uint8_t> rest;  // the bytes after the record
};

// Reads one GRU record from the front of `bytes`.
Expected<ParsedGruLayer> parse_gru_layer(std::span<const std::uint8_t> bytes);

// Reads the six records and checks that they form the network: no byte left
// over, 42 input features, 22 band gains, one voice-activity output, and every
// layer's inputs matching the outputs that feed it.
Expected<RnnWeights> parse_rnn_weights(std::span<const std::uint8_t> bytes);

}  // namespace orvena::rnnoise
