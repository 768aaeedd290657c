/*
 * Runs a microphone calibration on a thread of its own and tells the page about it through
 * progress events. The start command resolves the report path, swaps a fresh cancel flag into the
 * shell's shared state and hands the backend's thread starter a job that owns what it needs. The
 * job records, applies the derived configuration under the engine mutex, enrols the voice after
 * releasing it and writes the report before the closing event. The cancel flag is the link from
 * the commands to a running job; once the take has succeeded, nothing here reads it again.
 */
#include "app/commands/calibration.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>

#include "app/commands/calibration_report_file.h"
#include "common/log.h"
#include "engine/calibration/report_json.h"
#include "engine/calibration/run.h"
#include "engine/chain.h"

namespace orvena::app {
namespace {

namespace calibration = engine::calibration;

constexpr std::string_view kLogTarget = "orvena::commands";

// Payload numbers are the single-precision values widened to double; a
// non-finite one is null.
Json widened(float value) { return std::isfinite(value) ? Json(static_cast<double>(value)) : Json(nullptr); }

// Emission failures only mean the page is gone; the run goes on regardless.
void progress(ShellServices& app, const Json& payload) { (void)emit_calibration_progress(app, payload); }

void warn_unwritten(const std::string& file, const Error& error) {
  ORVENA_WARN(kLogTarget, "Calibration file not written", log::field("file", file),
              log::field("error", error.chain()));
}

// Taken out of the engine so that offline processing and enrolment, which are slow, can go on
// after the mutex is released.
struct EngineView {
  std::shared_ptr<VoiceEnrolment> voice_lock;
  engine::Strength strength = engine::Strength::Auto;
};

// The one moment the run holds the engine mutex: apply, take the Voice Lock
// handle, read the strength.
EngineView apply_to_engine(ShellServices& app, const engine::PipelineConfig& config) {
  EngineView view;
  app.with_engine([&](CalibrationEngine& engine) {
    engine.apply_pipeline_config(config);
    view.voice_lock = engine.voice_lock();
    // Clamped before the cast so the enum never holds an undeclared value: a byte of 7 becomes 3,
    // which is Auto.
    view.strength = static_cast<engine::Strength>(std::min<std::uint8_t>(engine.strength(), 3));
  });
  return view;
}

void enrol_voice(const CalibrationJob& job, VoiceEnrolment& voice_lock, const calibration::CalibrationOutcome& outcome,
                 engine::Strength strength) {
  // The voiceprint is made from the take as the new configuration cleans it, not from the raw
  // recording.
  const std::vector<float> cleaned =
      job.backend.process_offline(outcome.report.pipeline_config, outcome.take, strength);
  auto print = voice_lock.enroll_processed(cleaned);
  // A failed enrolment leaves no file and sends no event, but the caller still goes on to write
  // the report.
  if (!print) {
    ORVENA_WARN(kLogTarget, "Voice Lock enrollment failed: " + print.error().message());
    return;
  }
  // The print is installed in memory already; a file that cannot be written
  // only costs the next start-up, but it must leave a trace.
  if (auto directory = job.app->data_directory(); !directory) {
    // Without a directory there is no full path to name, so the warning carries the bare file
    // name.
    warn_unwritten("voiceprint.json", directory.error());
  } else if (auto written = voicelock::write_voiceprint(voicelock::voiceprint_path(*directory), *print); !written) {
    warn_unwritten(voicelock::voiceprint_path(*directory).string(), written.error());
  }
  (void)job.app->emit("voicelock-enrolled", "true");
}

}  // namespace

std::vector<float> process_offline_with_default_denoisers(const engine::PipelineConfig& config,
                                                          std::span<const float> samples, engine::Strength strength) {
  return engine::process_offline(config, samples, strength);
}

Status start_detached_thread(std::function<void()> body) {
  // std::thread reports a refused thread by throwing; the catch turns that into the Status a
  // ThreadStarter returns.
  try {
    std::thread(std::move(body)).detach();
    return {};
  } catch (const std::system_error& e) {
    return Error("Failed to start calibration thread", Error(e.what()));
  }
}

Status start_calibration(std::shared_ptr<ShellServices> app, const CalibrationBackend& backend,
                         std::optional<std::string> device_name) {
  CancelState& state = app->cancel_state();
  // Resolved before the flag is touched, so a failure here leaves a recording in progress alone.
  auto report_path = calibration_path(*app);
  if (!report_path) return std::move(report_path).error();

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    // Raising the old flag and installing the new one share one lock, so a cancel cannot slip in
    // between and miss the new run.
    std::lock_guard lock(state.mutex);
    // Ends a run that is still recording, at its next tick.
    state.flag->store(true, std::memory_order_relaxed);
    // The flag is replaced, not reset: the older job holds its own pointer and must still find
    // true there.
    state.flag = cancel;
  }
  CalibrationJob job{std::move(app), backend, std::move(device_name), std::move(cancel), std::move(*report_path)};
  return backend.start_thread([job = std::move(job)]() mutable { run_calibration_job(std::move(job)); });
}

void cancel_calibration(ShellServices& app) {
  CancelState& state = app.cancel_state();
  std::lock_guard lock(state.mutex);
  state.flag->store(true, std::memory_order_relaxed);
}

Expected<Json> start_calibration_command(std::shared_ptr<ShellServices> app, const CalibrationBackend& backend,
                                         const Json& args) {
  std::optional<std::string> device_name;
  // Arguments that are not an object count as no device name, not as an error.
  if (args.is_object()) {
    if (const auto it = args.find("deviceName"); it != args.end() && !it->is_null()) {
      if (!it->is_string()) return Error("invalid argument deviceName: expected a string or null");
      if (!it->get_ref<const std::string&>().empty()) device_name = it->get<std::string>();
    }
  }
  if (auto started = start_calibration(std::move(app), backend, std::move(device_name)); !started) {
    return std::move(started).error();
  }
  return Json(nullptr);
}

Expected<Json> cancel_calibration_command(ShellServices& app) {
  cancel_calibration(app);
  return Json(nullptr);
}

void run_calibration_job(CalibrationJob job) {
  ShellServices& app = *job.app;
  auto outcome = calibration::run_calibration(
      job.device_name, job.cancel,
      [&](float elapsed, float total) {
        progress(app, Json{{"type", "recording"}, {"elapsed", widened(elapsed)}, {"total", widened(total)}});
      },
      {*job.backend.devices, *job.backend.clock});
  if (!outcome) {
    // A cancelled recording also comes back as a failed outcome, so the flag decides the event; a
    // failure that coincides with a cancel is reported as cancelled.
    if (job.cancel->load(std::memory_order_relaxed)) {
      progress(app, Json{{"type", "cancelled"}});
    } else {
      progress(app, Json{{"type", "error"}, {"message", outcome.error().message()}});
    }
    return;
  }

  progress(app, Json{{"type", "analyzing"}});
  // Applied before enrolment and writing, so the configuration stays in force even when either of
  // those fails.
  const EngineView engine = apply_to_engine(app, outcome->report.pipeline_config);
  if (engine.voice_lock && engine.voice_lock->model_present()) {
    enrol_voice(job, *engine.voice_lock, *outcome, engine.strength);
  }
  if (auto written = write_calibration_report(job.report_path, outcome->report); !written) {
    warn_unwritten(job.report_path.string(), written.error());
  }
  // Sent even when a file could not be written, since those failures end as warnings above.
  progress(app, Json{{"type", "done"}, {"report", calibration::report_to_event_json(outcome->report)}});
}

}  // namespace orvena::app
