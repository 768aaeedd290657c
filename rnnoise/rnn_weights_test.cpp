/*
 * Tests the weight table parser on the embedded table, on damaged copies of it and on small
 * synthetic tables. The embedded table pins down the layer shapes and the exact byte offset of the
 * views. Damaged copies exercise the size and header checks, while the synthetic tables have
 * well-formed records whose widths do not connect, so they get as far as the shape check. One GRU
 * record is also parsed alone, to see where its blocks are cut.
 */
#include "rnnoise/rnn_weights.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "embedded/embedded_rnn_weights.h"

namespace orvena::rnnoise {
namespace {

// Returns a fresh, writable copy, so damage done by one case does not reach the next.
std::vector<std::uint8_t> stored_table() {
  const auto bytes = embedded_rnn_weights();
  return {bytes.begin(), bytes.end()};
}

struct Shape {
  std::size_t n_in;
  std::size_t n_out;
  Activation activation;
};

// One template serves DenseLayer and GruLayer, which share these three member names.
template <class Layer>
Shape shape_of(const Layer& layer) {
  return {layer.n_in, layer.n_out, layer.activation};
}

void expect_shape(const Shape& actual, const Shape& expected, const char* name) {
  EXPECT_EQ(actual.n_in, expected.n_in) << name;
  EXPECT_EQ(actual.n_out, expected.n_out) << name;
  EXPECT_EQ(actual.activation, expected.activation) << name;
}

TEST(ParseRnnWeights, StoredTableIsTheSixLayerNetworkAndUsesEveryByte) {
  const auto bytes = embedded_rnn_weights();
  // The six records add up to this: 1035 + 3531 + 20019 + 60771 + 2137 + 28 = 87521.
  ASSERT_EQ(bytes.size(), 87521u);
  auto model = parse_rnn_weights(bytes);
  ASSERT_TRUE(model) << model.error().chain();
  expect_shape(shape_of(model->input_dense), {42, 24, Activation::Tanh}, "input dense");
  expect_shape(shape_of(model->vad_gru), {24, 24, Activation::RectifiedLinear}, "voice-activity GRU");
  expect_shape(shape_of(model->noise_gru), {90, 48, Activation::RectifiedLinear}, "noise GRU");
  expect_shape(shape_of(model->denoise_gru), {114, 96, Activation::RectifiedLinear}, "denoise GRU");
  expect_shape(shape_of(model->denoise_output), {96, 22, Activation::Sigmoid}, "denoise output");
  expect_shape(shape_of(model->vad_output), {24, 1, Activation::Sigmoid}, "voice-activity output");

  // The views sit in the table itself, at the record offsets, back to back.
  const auto at = [&](std::span<const std::int8_t> view) {
    // The subtraction is meaningful only because the views point into bytes itself; a parser that
    // copied the weights would break this test.
    return reinterpret_cast<const std::uint8_t*>(view.data()) - bytes.data();
  };
  EXPECT_EQ(at(model->input_dense.weights), 3);
  // Each first number is where a record starts, the sum of the record sizes before it; the 3 skips
  // the header. The noise GRU starts at 1035 + 3531 = 4566.
  EXPECT_EQ(at(model->vad_gru.input_weights), 1035 + 3);
  EXPECT_EQ(at(model->noise_gru.input_weights), 4566 + 3);
  EXPECT_EQ(at(model->denoise_gru.input_weights), 24585 + 3);
  EXPECT_EQ(at(model->denoise_output.weights), 85356 + 3);
  EXPECT_EQ(at(model->vad_output.weights), 87493 + 3);
  // 96 state inputs times a row of 3 * 96 = 288 weights.
  EXPECT_EQ(model->denoise_gru.recurrent_weights.size(), 27648u);
  // The last layer has a single bias, and it is the final byte of the table.
  EXPECT_EQ(at(model->vad_output.biases) + 1, static_cast<std::ptrdiff_t>(bytes.size()));
}

TEST(ParseRnnWeights, RejectsDamagedTables) {
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
  };
  // Offsets 1035 and 87493 are the starts of records 2 and 6; adding 1 reaches n_out and adding 2
  // the activation. 128 and 3 are the first values past the accepted ranges. Cutting at 87493 + 2
  // leaves two of the last header's three bytes.
  const Case cases[] = {
      {"one byte more", [](auto& t) { t.push_back(0); }},
      {"one byte less", [](auto& t) { t.pop_back(); }},
      {"empty", [](auto& t) { t.clear(); }},
      {"n_in of 128", [](auto& t) { t[0] = 128; }},
      {"n_out of 128 in a GRU", [](auto& t) { t[1035 + 1] = 128; }},
      {"activation 3", [](auto& t) { t[2] = 3; }},
      {"activation 3 in the last record", [](auto& t) { t[87493 + 2] = 3; }},
      {"truncated inside the last header", [](auto& t) { t.resize(87493 + 2); }},
  };
  for (const Case& c : cases) {
    auto table = stored_table();
    c.damage(table);
    const auto model = parse_rnn_weights(table);
    EXPECT_FALSE(model) << c.name;
  }
}

// A small table of the right topology, to check the whole-table rules one at a
// time: input dense 42->2, GRUs 2->2, 46->3 and 47->4, outputs 4->22 and 2->1.
class TableBuilder {
 public:
  struct Layer {
    bool gru;
    std::uint8_t n_in;
    std::uint8_t n_out;
    std::uint8_t activation;
  };
  // The GRU inputs follow from the other widths: 46 = 2 + 2 + 42 and 47 = 2 + 3 + 42. Changing a
  // width here can break a neighbour's rule too.
  std::vector<Layer> layers = {{false, 42, 2, 0}, {true, 2, 2, 2},   {true, 46, 3, 2},
                               {true, 47, 4, 2},  {false, 4, 22, 1}, {false, 2, 1, 1}};

  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> out;
    for (const Layer& l : layers) {
      out.insert(out.end(), {l.n_in, l.n_out, l.activation});
      // Must agree with the block sizes the parser takes. The 46->3 GRU needs 3 * 3 * (46 + 3 + 1)
      // = 450 bytes after its header, the 42->2 dense layer 2 * 43 = 86.
      const std::size_t count = l.gru ? 3u * l.n_out * (l.n_in + l.n_out + 1) : std::size_t{l.n_out} * (l.n_in + 1);
      // Repeatable filler that wraps at 256, so i = 7 gives 259 - 256 = 3. The parser accepts any
      // weight value.
      for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<std::uint8_t>(i * 37));
    }
    return out;
  }
};

TEST(ParseRnnWeights, ChecksHowTheLayersConnect) {
  // The unchanged table has to parse, or the rejections below would say nothing about the altered
  // width.
  ASSERT_TRUE(parse_rnn_weights(TableBuilder{}.bytes()));
  struct Case {
    const char* name;
    std::size_t layer;
    std::uint8_t n_in;
    std::uint8_t n_out;
  };
  // Layer indexes count from 0. Each case changes one width and breaks one connection rule; the
  // denoise GRU, for instance, gets 48 inputs where 47 are fed to it.
  const Case cases[] = {
      {"input layer of 41 features", 0, 41, 2},
      {"voice-activity GRU inputs", 1, 3, 2},
      {"noise GRU inputs", 2, 45, 3},
      {"denoise GRU inputs", 3, 48, 4},
      {"21 band gains", 4, 4, 21},
      {"denoise output inputs", 4, 3, 22},
      {"two voice-activity outputs", 5, 2, 2},
      {"voice-activity output inputs", 5, 3, 1},
  };
  // Since bytes() sizes each record from the altered widths, no record is truncated and nothing is
  // left over; only the shape check can refuse the table.
  for (const Case& c : cases) {
    TableBuilder builder;
    builder.layers[c.layer].n_in = c.n_in;
    builder.layers[c.layer].n_out = c.n_out;
    EXPECT_FALSE(parse_rnn_weights(builder.bytes())) << c.name;
  }
}

TEST(ParseGruLayer, SplitsTheBlocksAndReturnsTheRest) {
  // Two inputs, one unit, activation 2. A row is 3, so input weights take 6 bytes and recurrent
  // weights and biases 3 each. Numbering them 0 to 11 lets a value show its position: the
  // recurrent block starts at 6 and the last bias is 11.
  std::vector<std::uint8_t> bytes = {2, 1, 2};
  for (int i = 0; i < 3 * 2 + 3 * 1 + 3; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
  bytes.push_back(0xAA);
  auto parsed = parse_gru_layer(bytes);
  ASSERT_TRUE(parsed) << parsed.error().chain();
  EXPECT_EQ(parsed->layer.input_weights.size(), 6u);
  EXPECT_EQ(parsed->layer.recurrent_weights[0], 6);
  EXPECT_EQ(parsed->layer.biases[2], 11);
  // Bytes after the record are no error here; they are handed back for the next read.
  ASSERT_EQ(parsed->rest.size(), 1u);
  EXPECT_EQ(parsed->rest[0], 0xAA);

  // Two bytes go, the trailing 0xAA and the last bias, leaving 2 where the bias block needs 3.
  bytes.resize(bytes.size() - 2);  // one bias short
  EXPECT_FALSE(parse_gru_layer(bytes));
}

}  // namespace
}  // namespace orvena::rnnoise
