// The processing settings a calibration proposes for this microphone, voice
// and room: more gain for a quiet speaker, a higher high-pass in a reverberant
// room, a lower limiter for a hot or clipping input, and a denoise strength
// that follows the background noise.
#pragma once

#include "engine/calibration/types.h"
#include "engine/pipeline_config.h"

namespace orvena::engine::calibration {

// Never gives Strength::Auto.
PipelineConfig derive_pipeline_config(const SignalResult& signal,
                                      const EnvironmentResult& environment,
                                      const SpeechResult& speech);

}  // namespace orvena::engine::calibration
