/*
 * Builds each output frame on its own by blending the two input frames around its position in the
 * take, with no filtering before the rate is lowered.
 */
#include "platform/coreaudio/sim/resample_linear.h"

#include <cmath>

namespace orvena::coreaudio::sim {

std::vector<float> resample_linear(const std::vector<float>& interleaved, unsigned channels, double from_rate,
                                   double to_rate) {
  if (channels == 0 || from_rate <= 0.0 || to_rate <= 0.0 || from_rate == to_rate) return interleaved;
  const std::size_t in_frames = interleaved.size() / channels;
  const auto out_frames = static_cast<std::size_t>(std::floor(static_cast<double>(in_frames) * to_rate / from_rate));
  std::vector<float> out(out_frames * channels);
  for (std::size_t f = 0; f < out_frames; ++f) {
    // Computed afresh from f, so rounding does not build up over a long take.
    const double position = static_cast<double>(f) * from_rate / to_rate;
    const auto left = static_cast<std::size_t>(position);
    // Raising the rate runs past the last input frame: 2 frames doubled give positions 0, 0.5, 1
    // and 1.5, and the last repeats frame 1. An empty take never gets here, so in_frames - 1
    // cannot wrap.
    const std::size_t right = std::min(left + 1, in_frames - 1);
    const auto weight = static_cast<float>(position - static_cast<double>(left));
    for (unsigned c = 0; c < channels; ++c) {
      const float a = interleaved[left * channels + c];
      const float b = interleaved[right * channels + c];
      out[f * channels + c] = a + (b - a) * weight;
    }
  }
  return out;
}

}  // namespace orvena::coreaudio::sim
