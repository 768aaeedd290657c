/*
 * Turns the flat byte table into six layer descriptions without copying a weight. Records carry no
 * length, so each one's end follows from its header widths, and they have to be read front to back
 * with the unread remainder handed from one to the next. Each parser checks sizes within its own
 * record; how the layers fit together is checked once all six are read. Failures come back as
 * Error values, wrapped with the record number where a single record is at fault.
 */
#include "rnnoise/rnn_weights.h"

#include <string>

namespace orvena::rnnoise {
namespace {

struct RecordHeader {
  std::size_t n_in;
  std::size_t n_out;
  Activation activation;
};

// Reinterprets in place, so byte 0xFF reads as -1 and 0x80 as -128, and the result points into the
// caller's buffer.
std::span<const std::int8_t> as_signed(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const std::int8_t*>(bytes.data()), bytes.size()};
}

// Leaves the span where it is; callers skip the 3 header bytes themselves. Widths stop at 127, so
// the largest block, 127 * 3 * 127 = 48387 bytes, cannot overflow the size arithmetic.
Expected<RecordHeader> parse_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 3) return Error("Layer record header is truncated");
  const std::size_t n_in = bytes[0];
  const std::size_t n_out = bytes[1];
  if (n_in >= kMaxLayerWidth || n_out >= kMaxLayerWidth) {
    return Error("Layer width " + std::to_string(n_in) + "x" + std::to_string(n_out) + " exceeds 127");
  }
  // Tested before the cast, so only 0, 1 and 2 become an Activation.
  if (bytes[2] > 2) return Error("Unknown layer activation " + std::to_string(bytes[2]));
  return RecordHeader{n_in, n_out, static_cast<Activation>(bytes[2])};
}

// Splits `count` bytes off the front of `bytes`, or fails when too few remain.
Expected<std::span<const std::int8_t>> take_block(std::span<const std::uint8_t>& bytes, std::size_t count) {
  // Must precede first(count), which is undefined beyond the end of a span. On failure the
  // caller's span has not moved.
  if (bytes.size() < count) {
    return Error("Layer record is truncated: " + std::to_string(count) + " bytes needed, " +
                 std::to_string(bytes.size()) + " left");
  }
  const auto block = as_signed(bytes.first(count));
  bytes = bytes.subspan(count);
  return block;
}

// Uses the member names of ParsedGruLayer, layer and rest, so that read_record can handle both
// kinds.
struct ParsedDenseLayer {
  DenseLayer layer;
  std::span<const std::uint8_t> rest;
};

Expected<ParsedDenseLayer> parse_dense_layer(std::span<const std::uint8_t> bytes) {
  auto header = parse_header(bytes);
  if (!header) return std::move(header).error();
  bytes = bytes.subspan(3);
  // Weights come before biases in the record, and each take_block call moves bytes on to the next
  // block. A 42x24 layer takes 3 + 1008 + 24 = 1035 bytes.
  auto weights = take_block(bytes, header->n_in * header->n_out);
  if (!weights) return std::move(weights).error();
  auto biases = take_block(bytes, header->n_out);
  if (!biases) return std::move(biases).error();
  return ParsedDenseLayer{DenseLayer{header->n_in, header->n_out, header->activation, *weights, *biases}, bytes};
}

// Compares widths only, and reports the first mismatch. In the stored network the noise GRU takes
// 24 + 24 + 42 = 90 inputs and the denoise GRU 24 + 48 + 42 = 114.
Status check_shapes(const RnnWeights& m) {
  const auto fail = [](const std::string& what) { return Status(Error("Layer shapes do not fit: " + what)); };
  if (m.input_dense.n_in != 42) return fail("the input layer must take 42 features");
  if (m.vad_gru.n_in != m.input_dense.n_out) return fail("voice-activity GRU inputs");
  if (m.vad_output.n_in != m.vad_gru.n_out || m.vad_output.n_out != 1) return fail("voice-activity output");
  if (m.noise_gru.n_in != m.input_dense.n_out + m.vad_gru.n_out + 42) return fail("noise GRU inputs");
  if (m.denoise_gru.n_in != m.vad_gru.n_out + m.noise_gru.n_out + 42) return fail("denoise GRU inputs");
  if (m.denoise_output.n_in != m.denoise_gru.n_out || m.denoise_output.n_out != 22) {
    return fail("denoise output must map the denoise GRU to 22 band gains");
  }
  return {};
}

}  // namespace

Expected<ParsedGruLayer> parse_gru_layer(std::span<const std::uint8_t> bytes) {
  auto header = parse_header(bytes);
  if (!header) return std::move(header).error();
  bytes = bytes.subspan(3);
  // One input's weights for all three gates. For a 24x24 GRU a row is 72, and the record takes 3 +
  // 1728 + 1728 + 72 = 3531 bytes.
  const std::size_t row = 3 * header->n_out;
  auto input_weights = take_block(bytes, header->n_in * row);
  if (!input_weights) return std::move(input_weights).error();
  auto recurrent_weights = take_block(bytes, header->n_out * row);
  if (!recurrent_weights) return std::move(recurrent_weights).error();
  auto biases = take_block(bytes, row);
  if (!biases) return std::move(biases).error();
  return ParsedGruLayer{
      GruLayer{header->n_in, header->n_out, header->activation, *input_weights, *recurrent_weights, *biases}, bytes};
}

namespace {

// Reads the record at the front of `rest` into `layer` and moves `rest` past it.
template <class Parse, class Layer>
Status read_record(Parse parse, std::span<const std::uint8_t>& rest, int record, Layer& layer) {
  // On failure neither layer nor rest is changed, and the parser's error is kept as the cause.
  auto parsed = parse(rest);
  if (!parsed) {
    return Error("Invalid denoiser weight table (record " + std::to_string(record) + ")", std::move(parsed).error());
  }
  layer = parsed->layer;
  rest = parsed->rest;
  return {};
}

}  // namespace

Expected<RnnWeights> parse_rnn_weights(std::span<const std::uint8_t> bytes) {
  RnnWeights model;
  std::span<const std::uint8_t> rest = bytes;
  if (auto s = read_record(parse_dense_layer, rest, 1, model.input_dense); !s) return std::move(s).error();
  if (auto s = read_record(parse_gru_layer, rest, 2, model.vad_gru); !s) return std::move(s).error();
  if (auto s = read_record(parse_gru_layer, rest, 3, model.noise_gru); !s) return std::move(s).error();
  if (auto s = read_record(parse_gru_layer, rest, 4, model.denoise_gru); !s) return std::move(s).error();
  // The table stores the band gain output before the voice-activity output, although the latter
  // reads the second record's GRU.
  if (auto s = read_record(parse_dense_layer, rest, 5, model.denoise_output); !s) return std::move(s).error();
  if (auto s = read_record(parse_dense_layer, rest, 6, model.vad_output); !s) return std::move(s).error();
  if (!rest.empty()) {
    return Error("Invalid denoiser weight table: " + std::to_string(rest.size()) + " bytes after the last record");
  }
  // Waits for all six records because the rules compare layers that lie far apart, such as record
  // 6 with record 2.
  if (auto shapes = check_shapes(model); !shapes) {
    return Error("Invalid denoiser weight table", std::move(shapes).error());
  }
  return model;
}

}  // namespace orvena::rnnoise
