// The engine half of a calibration: record the chosen input for 15 seconds,
// check the take, analyse, score and advise, derive a configuration. It knows
// nothing of events, files or the engine object; progress goes through a
// callback about every 500 ms.
//
//   auto outcome = run_calibration(name, cancel, on_progress, {devices, *system_run_clock()});
//   if (!outcome) show(outcome.error().message());
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/calibration/capture_source.h"
#include "engine/calibration/run_clock.h"
#include "engine/calibration/types.h"

namespace orvena::engine::calibration {

inline constexpr float kCalibrationSeconds = 15.0f;
inline constexpr std::chrono::milliseconds kRecordingTick{500};
inline constexpr float kSilenceLimit = 0.001f;
inline constexpr float kMinSpeechSeconds = 1.0f;

struct CalibrationInput {
  CaptureDevices& devices;
  RunClock& clock;
};

struct CalibrationOutcome {
  CalibrationReport report;
  std::vector<float> take;  // 48 kHz mono, for the voice enrolment
};

// Called with (elapsed, total) seconds, elapsed capped at the total.
using ProgressCallback = std::function<void(float elapsed, float total)>;

// `cancel` is looked at once per tick while recording; once set, the run ends
// with "Calibration cancelled by user".
Expected<CalibrationOutcome> run_calibration(const std::optional<std::string>& device_name,
                                             std::shared_ptr<const std::atomic<bool>> cancel,
                                             const ProgressCallback& on_progress,
                                             const CalibrationInput& input);

}  // namespace orvena::engine::calibration
