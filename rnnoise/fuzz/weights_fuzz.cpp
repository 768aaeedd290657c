// libFuzzer target: any bytes as the weight table; a table the parser accepts
// then runs the whole network on three frames of noise, so every width the
// parser lets through must fit the buffers of the frame processing.
// Seeds: rnnoise/fuzz/corpus (small tables of several layer widths).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "rnnoise/denoise_state.h"
#include "rnnoise/rnn_weights.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvena::rnnoise;
  auto weights = parse_rnn_weights(std::span(data, size));
  if (!weights) return 0;
  auto state = DenoiseState::from_model_owned(*weights);
  std::array<float, FRAME_SIZE> in{};
  std::array<float, FRAME_SIZE> out{};
  std::uint32_t seed = 7;
  for (int frame = 0; frame < 3; ++frame) {
    for (float& x : in) {
      seed = seed * 1664525u + 1013904223u;
      x = static_cast<float>(static_cast<std::int32_t>(seed) >> 16);  // 16-bit sample scale
    }
    (void)state->process_frame(out, in);
  }
  return 0;
}
