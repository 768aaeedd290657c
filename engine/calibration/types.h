// The records a calibration produces: the voice-activity segments of the take,
// the three measurement records and the report that gathers them with the
// scores, the advice and the derived configuration. Their JSON forms are in
// report_json.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/pipeline_config.h"

namespace orvena::engine::calibration {

// Audio rate of every take the analyses see.
inline constexpr float kAnalysisRate = 48000.0f;

// A stretch of the take, in samples: [start, end).
struct Segment {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool is_speech = false;

  bool operator==(const Segment&) const = default;
};

// How far the speaker seems to sit from the microphone, judged by the level
// of the speech. Stored as 0, 1, 2.
enum class Distance : std::uint8_t { Close = 0, Medium = 1, Far = 2 };

// Level and clipping of the whole take. Field order is the JSON order.
struct SignalResult {
  float rms_db = 0.0f;
  float peak_db = 0.0f;
  float lufs_approx = 0.0f;
  float noise_floor_db = 0.0f;
  float snr_db = 0.0f;
  float dynamic_range_db = 0.0f;
  std::uint64_t clipping_count = 0;
  float clipping_pct = 0.0f;
  float headroom_db = 0.0f;
};

// The room: noise in the pauses, decay after speech, distance.
struct EnvironmentResult {
  float background_noise_db = 0.0f;
  float reverb_ms = 0.0f;
  Distance distance = Distance::Close;
};

// The voice: level, steadiness, low-frequency energy, spectral balance, pitch.
struct SpeechResult {
  float speaking_level_db = 0.0f;
  float speaking_consistency_db = 0.0f;
  float voice_energy_db = 0.0f;
  float spectrum_low = 0.0f;
  float spectrum_mid = 0.0f;
  float spectrum_high = 0.0f;
  float fundamental_freq_hz = 0.0f;
};

// One calibration's result, kept in calibration.json. Member order is the
// order of both writers.
struct CalibrationReport {
  std::string device_name;
  std::string date;  // whole seconds since the Unix epoch, in decimal
  std::uint32_t score = 0;
  std::uint32_t hardware_score = 0;
  std::uint32_t environment_score = 0;
  std::uint32_t speech_score = 0;
  std::vector<std::string> recommendations;
  PipelineConfig pipeline_config;
  SignalResult signal;
  EnvironmentResult environment;
  SpeechResult speech;
};

}  // namespace orvena::engine::calibration
