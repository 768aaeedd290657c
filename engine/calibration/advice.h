// The French advice shown after a calibration: one text per problem found,
// in a fixed order, or a single all-clear text.
#pragma once

#include <string>
#include <vector>

#include "engine/calibration/types.h"

namespace orvena::engine::calibration {

// Between 1 and 9 texts; never empty.
std::vector<std::string> generate_recommendations(const SignalResult& signal,
                                                  const EnvironmentResult& environment,
                                                  const SpeechResult& speech);

}  // namespace orvena::engine::calibration
