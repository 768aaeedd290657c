// The two calibration commands and the calibration thread.
//
// "start_calibration" installs a fresh cancel flag (cancelling a run that is
// still recording), starts a thread that records, analyses, applies the
// derived configuration, enrols the voice and writes calibration.json, and
// returns at once; the page follows the run through "calibration-progress"
// events: recording (every 500 ms), analyzing, then done, cancelled or error.
// "cancel_calibration" asks the recording to stop and does not wait.
//
//   CalibrationBackend backend;   // the engine's devices, real time, detached threads
//   auto reply = start_calibration_command(app, backend, args);   // null or error text
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/commands/calibration_engine.h"
#include "app/commands/shell_services.h"
#include "common/error.h"
#include "common/json.h"
#include "engine/calibration/capture_source.h"
#include "engine/calibration/engine_capture.h"
#include "engine/calibration/run_clock.h"
#include "engine/pipeline_config.h"

namespace orvena::app {

// Runs a whole take through fresh processing chains.
using OfflineProcessing = std::function<std::vector<float>(
    const engine::PipelineConfig& config, std::span<const float> samples, engine::Strength strength)>;

// The engine's `process_offline` with the program's denoisers (DeepFilterNet,
// else RNNoise).
std::vector<float> process_offline_with_default_denoisers(const engine::PipelineConfig& config,
                                                          std::span<const float> samples, engine::Strength strength);

// Starts `body` on a thread of its own that nobody joins.
using ThreadStarter = std::function<Status(std::function<void()> body)>;

// Unnamed and detached; fails only when the system refuses a thread.
Status start_detached_thread(std::function<void()> body);

// What a calibration uses of the audio engine outside the shell's state;
// tests replace parts of it.
struct CalibrationBackend {
  std::shared_ptr<engine::calibration::CaptureDevices> devices = engine::calibration::engine_capture_devices();
  std::shared_ptr<engine::calibration::RunClock> clock = engine::calibration::system_run_clock();
  OfflineProcessing process_offline = process_offline_with_default_denoisers;
  ThreadStarter start_thread = start_detached_thread;
};

// Everything one calibration thread owns.
struct CalibrationJob {
  std::shared_ptr<ShellServices> app;
  CalibrationBackend backend;
  std::optional<std::string> device_name;  // none: the system default input
  // The flag installed for this run; the thread keeps it to tell a cancel
  // from a failure at the end.
  std::shared_ptr<std::atomic<bool>> cancel;
  std::filesystem::path report_path;
};

// "start_calibration": fails only when the report path cannot be resolved
// (its text) or no thread can be started.
Status start_calibration(std::shared_ptr<ShellServices> app, const CalibrationBackend& backend,
                         std::optional<std::string> device_name);

// "cancel_calibration": sets the flag of the current run; never fails.
void cancel_calibration(ShellServices& app);

// The commands as the page calls them: arguments as a JSON object, reply
// null or an error. "deviceName" may be a string, null or absent; an empty
// string, null and absent all mean the system default input.
Expected<Json> start_calibration_command(std::shared_ptr<ShellServices> app, const CalibrationBackend& backend,
                                         const Json& args);
Expected<Json> cancel_calibration_command(ShellServices& app);

// The calibration thread's body.
void run_calibration_job(CalibrationJob job);

}  // namespace orvena::app
