/*
 * Builds a repeatable take from fixed-seed noise and a 150 Hz tone that is added only in every
 * second half second, beginning with a pause.
 */
#include "engine/calibration/testing/fake_capture.h"

#include "engine/calibration/testing/test_signals.h"

namespace orvena::engine::calibration::testing {

std::vector<float> alternating_take(float seconds) {
  const auto n = static_cast<std::size_t>(seconds * kRate);
  std::vector<float> take = white_noise(n, 0.0005f, 7);
  const std::vector<float> voice = sine(n, 150.0f, 0.2f);
  for (std::size_t i = 0; i < n; ++i) {
    if ((i / (kRate / 2)) % 2 == 1) take[i] += voice[i];
  }
  return take;
}

}  // namespace orvena::engine::calibration::testing
