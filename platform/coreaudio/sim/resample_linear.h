// Linear-interpolation rate change of a whole take, for the simulator's
// sources only (a take recorded at one rate played by a device at another);
// not a quality converter.
#pragma once

#include <vector>

namespace orvena::coreaudio::sim {

std::vector<float> resample_linear(const std::vector<float>& interleaved, unsigned channels, double from_rate,
                                   double to_rate);

}  // namespace orvena::coreaudio::sim
