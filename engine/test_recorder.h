// The test take: a short recording of the microphone, kept unprocessed and
// cleaned offline, so the user can hear the difference on a real speaker.
//
//   auto take = record(std::nullopt, 3, engine.dsp_config(), 10.0f);
//   play_buffer(take->original);
//   play_buffer(take->cleaned);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/pipeline_config.h"

namespace orvena::engine {

struct Recording {
  std::vector<float> original;  // 48 kHz
  std::vector<float> cleaned;   // 48 kHz, offline-processed
  std::uint32_t sample_rate = 48000;
};

// Records at most 10 s from the named (or default) input and cleans the take
// with the given strength and configuration.
Expected<Recording> record(const std::optional<std::string>& device_name, std::uint8_t strength,
                           const PipelineConfig& config, float duration_secs);

// Plays a 48 kHz take on the first real output (the system default when only
// loop-back devices exist) and returns once it has played.
Status play_buffer(std::span<const float> samples);

}  // namespace orvena::engine
