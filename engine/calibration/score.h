// Scores from 0 to 100 for the microphone (hardware), the room
// (environment) and the voice (speech), and their weighted total. Each
// partial score adds a few ramps over the measurements; a NaN measurement
// earns its term nothing.
#pragma once

#include <cstdint>

#include "engine/calibration/types.h"

namespace orvena::engine::calibration {

std::uint32_t compute_hardware_score(const SignalResult& signal);
std::uint32_t compute_environment_score(const EnvironmentResult& environment);
std::uint32_t compute_speech_score(const SpeechResult& speech);
// 30 % hardware, 35 % environment, 35 % speech.
std::uint32_t compute_total_score(std::uint32_t hardware, std::uint32_t environment,
                                  std::uint32_t speech);

}  // namespace orvena::engine::calibration
