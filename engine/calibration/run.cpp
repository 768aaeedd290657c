/*
 * Carries one calibration from the device lookup to the finished report. The recording is polled
 * tick by tick until time is up, the take is full, the user cancels or the stream fails. The take
 * must then pass a silence check and a minimum of detected speech before it is analysed. A stage
 * that fails returns its error at once, and the segments found for the speech check are reused by
 * all three analyses.
 */
#include "engine/calibration/run.h"

#include <algorithm>
#include <cstdio>

#include "common/log.h"
#include "engine/calibration/advice.h"
#include "engine/calibration/derived_config.h"
#include "engine/calibration/environment.h"
#include "engine/calibration/levels.h"
#include "engine/calibration/score.h"
#include "engine/calibration/signal.h"
#include "engine/calibration/speech.h"
#include "engine/calibration/vad.h"

namespace orvena::engine::calibration {
namespace {

constexpr std::string_view kLogTarget = "orvena_engine::calibration";

// Whole seconds and the remaining nanoseconds are converted separately and added: 15.5 s gives 15
// + 500000000 / 1e9 = 15.5.
float seconds_f32(std::chrono::nanoseconds elapsed) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = elapsed - whole;
  return static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1e9f;
}

// Segments are half-open sample ranges, so end - start is their length. The sum stays in integers
// and is converted once; at 48 kHz, 48000 speech samples give 1.0.
float speech_seconds(const std::vector<Segment>& segments) {
  std::uint64_t samples = 0;
  for (const Segment& segment : segments) {
    if (segment.is_speech) samples += segment.end - segment.start;
  }
  return static_cast<float>(samples) / kAnalysisRate;
}

// Fractions of a second are dropped, and a clock set before 1970 gives "0" instead of a negative
// number.
std::string unix_seconds_text(std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return seconds > 0 ? std::to_string(seconds) : "0";
}

// Records until 15 s have passed or the take is full; the take at 48 kHz.
Expected<std::vector<float>> record_take(TakeRecorder& recorder, const std::atomic<bool>& cancel,
                                         const ProgressCallback& on_progress, RunClock& clock) {
  const auto start = clock.monotonic_now();
  // The sleep comes first, so the first check and the first progress call happen one tick after
  // the start. With exact ticks that makes 30 calls, from 0.5 to 15.0.
  for (;;) {
    clock.sleep_for(kRecordingTick);
    // Tested before the progress call, so a cancelled run reports nothing more. finish() is called
    // to stop the recording and its samples are dropped. Relaxed order is enough because the flag
    // guards no other data.
    if (cancel.load(std::memory_order_relaxed)) {
      (void)recorder.finish();
      return Error("Calibration cancelled by user");
    }
    if (auto failure = recorder.error()) return Error(std::move(*failure));
    const float elapsed = seconds_f32(clock.monotonic_now() - start);
    // A late wake-up can push elapsed past 15, hence the cap. Reporting before the exit test lets
    // the last tick be shown too.
    on_progress(std::min(elapsed, kCalibrationSeconds), kCalibrationSeconds);
    if (elapsed >= kCalibrationSeconds || recorder.full()) break;
  }
  return recorder.finish();
}

// Scores, advice and configuration are computed from the measurements, so the three analyses must
// run first. The date is left for the caller to fill in.
CalibrationReport analyse(std::string device_name, const std::vector<float>& take,
                          const std::vector<Segment>& segments) {
  CalibrationReport report;
  report.device_name = std::move(device_name);
  report.signal = signal::analyze(take, segments);
  report.environment = environment::analyze(take, segments);
  report.speech = speech::analyze(take, segments);
  report.hardware_score = compute_hardware_score(report.signal);
  report.environment_score = compute_environment_score(report.environment);
  report.speech_score = compute_speech_score(report.speech);
  report.score = compute_total_score(report.hardware_score, report.environment_score, report.speech_score);
  report.recommendations = generate_recommendations(report.signal, report.environment, report.speech);
  report.pipeline_config = derive_pipeline_config(report.signal, report.environment, report.speech);
  return report;
}

}  // namespace

Expected<CalibrationOutcome> run_calibration(const std::optional<std::string>& device_name,
                                             std::shared_ptr<const std::atomic<bool>> cancel,
                                             const ProgressCallback& on_progress,
                                             const CalibrationInput& input) {
  auto device = input.devices.find_input_device(device_name);
  if (!device) return std::move(device).error();
  auto name = (*device)->name();
  // A name that cannot be read does not end the run; it affects just the log and the report.
  std::string shown_name = name ? *name : "Unknown";

  auto recorder = (*device)->start_recording(kCalibrationSeconds);
  // The page gets this text alone; the cause stays out of its sight.
  if (!recorder) return Error("Failed to start calibration recording", std::move(recorder).error());
  ORVENA_INFO(kLogTarget, "Calibration recording started", log::field("duration_secs", kCalibrationSeconds),
              log::field("device", shown_name), log::field("rate", (*recorder)->sample_rate()));

  auto take = record_take(**recorder, *cancel, on_progress, input.clock);
  if (!take) return std::move(take).error();
  ORVENA_INFO(kLogTarget, "Calibration recording complete", log::field("samples", take->size()));

  // The comparison is strict: a peak of exactly 0.001 passes.
  if (take->empty() || peak_magnitude(*take) < kSilenceLimit) {
    return Error("No audio signal detected. Check your microphone connection and volume.");
  }
  const std::vector<Segment> segments = detect_segments(*take);
  const float speech = speech_seconds(segments);
  // The limit applies to the unrounded value, so 0.98 s is refused although the message shows
  // 1.0s.
  if (speech < kMinSpeechSeconds) {
    char text[128];
    std::snprintf(text, sizeof text,
                  "Not enough speech detected (%.1fs). Please speak clearly during calibration.",
                  static_cast<double>(speech));
    return Error(text);
  }

  // Braced initialisers are evaluated left to right, so analyse has finished reading the take
  // before it is moved into the outcome. Swapping the members or using a call with parentheses
  // would lose that guarantee.
  CalibrationOutcome outcome{analyse(std::move(shown_name), *take, segments), std::move(*take)};
  outcome.report.date = unix_seconds_text(input.clock.wall_now());
  return outcome;
}

}  // namespace orvena::engine::calibration
