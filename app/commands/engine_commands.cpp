/*
 * Carries out the page's engine commands on the single engine held in `EngineWrapper`, taking its
 * mutex for each access to it. `start_engine` and `stop_engine` also maintain `ENGINE_ACTIVE`,
 * which records what the user wants and can differ from whether the engine is running at the
 * moment. Values needed after the lock is released, such as the metrics for the call report, are
 * copied into locals while it is held.
 */
#include "app/commands/engine_commands.h"

#include <chrono>
#include <mutex>
#include <optional>

#include "app/account/account.h"
#include "app/commands/calibration_report_file.h"
#include "app/system_mic/system_mic.h"
#include "engine/capture.h"
#include "engine/output.h"

namespace orvena::app {

std::atomic<bool> ENGINE_ACTIVE{false};

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

// The match is case-sensitive: "low" gives `Strength::Low`, while "Low" gives nothing and ends as
// the error of `set_strength`.
std::optional<engine::Strength> strength_named(std::string_view name) {
  if (name == "low") return engine::Strength::Low;
  if (name == "medium") return engine::Strength::Medium;
  if (name == "high") return engine::Strength::High;
  if (name == "auto") return engine::Strength::Auto;
  return std::nullopt;
}

// Wraps each name in an object, keeping the order: names A and B become
// `[{"name":"A"},{"name":"B"}]`. An error passes through unchanged.
Expected<RecordJson> device_infos(Expected<std::vector<std::string>> names) {
  if (!names) return std::move(names).error();
  RecordJson list = RecordJson::array();
  for (std::string& name : *names) {
    RecordJson info = RecordJson::object();
    info["name"] = std::move(name);
    list.push_back(std::move(info));
  }
  return list;
}

}  // namespace

Status start_engine(EngineWrapper& state, AccountState& account, Reports& reports) {
  {
    std::lock_guard lock(state.mutex);
    engine::Engine& engine = state.engine;
    // Read before the start and saved in `CallStart` as the call's baseline. With 40 dropped
    // frames here and a total of 55 at the stop, 15 belong to the call.
    const std::uint64_t dropped = engine.metrics->dropped.load(relaxed);
    const std::uint64_t underruns = engine.metrics->underruns.load(relaxed);
    // Has to come before the start, or it could wipe what the new call has already gathered.
    engine.reset_call_quality();
    Status started = engine.start();
    if (!started) {
      // Posted from a thread of its own; the page gets the text whatever
      // becomes of the report.
      reports.post_error_report(account_token(account), start_engine_error_report(started.error().message()));
      return started;
    }
    // Set only after a successful start and still under the engine mutex. The failure path above
    // returns first, so it leaves the flag, the `CallStart` and the default microphone alone.
    ENGINE_ACTIVE.store(true, std::memory_order_release);
    const auto started_at = std::chrono::steady_clock::now();
    std::lock_guard call_lock(account.call_start_mutex);
    account.call_start = CallStart{dropped, underruns, started_at};
  }
  switch_to_virtual_mic();
  return {};
}

void stop_engine(ShellServices& app, EngineWrapper& state, AccountState& account, Reports& reports) {
  // Before the lock: a supervisor restart in progress sees the flag cleared
  // and stops the engine again.
  ENGINE_ACTIVE.store(false, std::memory_order_release);
  EngineMetrics metrics;
  bool voice_lock = false;
  CallQualityInfo quality;
  {
    std::lock_guard lock(state.mutex);
    metrics = snapshot_metrics(state.engine);  // before the stop zeroes the rates
    voice_lock = state.engine.voice_lock->enabled();
    state.engine.stop();
    // Loads the calibration report while the mutex is held, so other engine commands wait for that
    // too.
    quality = call_quality_info(app, state.engine);
  }
  // Nothing here depends on the engine having run: a stop without a start also reaches this line
  // and the call report.
  restore_default_mic();
  reports.build_call_report(account, metrics, voice_lock, std::move(quality));
}

void follow_published_microphone(bool published) {
  // A microphone that went away needs no action. The acquire load pairs with the release stores in
  // `start_engine` and `stop_engine`.
  if (published && ENGINE_ACTIVE.load(std::memory_order_acquire)) switch_to_virtual_mic();
}

Status select_input_device(EngineWrapper& state, const std::string& name) {
  std::lock_guard lock(state.mutex);
  engine::Engine& engine = state.engine;
  // Read under the mutex and before the stop, since it decides whether to start again. The restart
  // calls the engine directly and not `start_engine`, so the `CallStart` stays and the change of
  // microphone falls within the same call.
  const bool was_running = engine.running->load(std::memory_order_acquire);
  if (was_running) engine.stop();
  engine.settings.input_device = name;
  // A failed restart leaves the engine stopped with ENGINE_ACTIVE still set:
  // the supervisor keeps trying.
  if (was_running) return engine.start();
  return {};
}

void set_enabled(EngineWrapper& state, bool enabled) {
  std::lock_guard lock(state.mutex);
  state.engine.set_enabled(enabled);
}

Status set_strength(EngineWrapper& state, std::string_view strength) {
  // Resolved before locking, so a wrong name is refused without waiting for the engine.
  const std::optional<engine::Strength> value = strength_named(strength);
  if (!value) return Error("Invalid strength");
  std::lock_guard lock(state.mutex);
  state.engine.set_strength(static_cast<std::uint8_t>(*value));
  return {};
}

// The loads are relaxed and separate: each value is whole, but two of them may come from slightly
// different moments.
EngineMetrics snapshot_metrics(const engine::Engine& engine) {
  const engine::AtomicMetrics& m = *engine.metrics;
  EngineMetrics metrics;
  metrics.input_level_rms = m.input_rms.load(relaxed);
  metrics.output_level_rms = m.output_rms.load(relaxed);
  // Beware the names: this field takes `process_us`, while the engine's own `latency_us` goes to
  // `estimated_latency_ms` below, turned from microseconds into milliseconds, so 12500 becomes
  // 12.5.
  metrics.latency_us = m.process_us.load(relaxed);
  metrics.cpu_percent = m.cpu_percent.load(relaxed);
  metrics.dropped_frames = m.dropped.load(relaxed);
  metrics.estimated_latency_ms = static_cast<float>(m.latency_us.load(relaxed)) / 1000.0f;
  metrics.output_underruns = m.underruns.load(relaxed);
  metrics.input_overruns = m.overruns.load(relaxed);
  metrics.latency_trims = m.trims.load(relaxed);
  metrics.drift_ppm = m.drift_ppm.load(relaxed);
  metrics.input_sample_rate = m.input_rate.load(relaxed);
  metrics.output_sample_rate = m.output_rate.load(relaxed);
  return metrics;
}

RecordJson to_json(const EngineMetrics& metrics) {
  RecordJson json = RecordJson::object();
  json["input_level_rms"] = metrics.input_level_rms;
  json["output_level_rms"] = metrics.output_level_rms;
  json["latency_us"] = metrics.latency_us;
  json["cpu_percent"] = metrics.cpu_percent;
  json["dropped_frames"] = metrics.dropped_frames;
  json["estimated_latency_ms"] = metrics.estimated_latency_ms;
  json["output_underruns"] = metrics.output_underruns;
  json["input_overruns"] = metrics.input_overruns;
  json["latency_trims"] = metrics.latency_trims;
  json["drift_ppm"] = metrics.drift_ppm;
  json["input_sample_rate"] = metrics.input_sample_rate;
  json["output_sample_rate"] = metrics.output_sample_rate;
  return json;
}

RecordJson get_metrics(EngineWrapper& state) {
  // Only the copy is made under the mutex; the JSON is built after its release.
  EngineMetrics metrics;
  {
    std::lock_guard lock(state.mutex);
    metrics = snapshot_metrics(state.engine);
  }
  return to_json(metrics);
}

CallQualityInfo call_quality_info(ShellServices& app, const engine::Engine& engine) {
  CallQualityInfo info;
  // The comparison uses `input_name`, not the preferred name in `settings.input_device`. With no
  // report, or one for another device, the scores stay unset and the call quality is still filled
  // in.
  if (const auto report = load_calibration_report(app); report && report->device_name == engine.input_name) {
    info.calibration_scores = CalibrationScores{report->hardware_score, report->environment_score, report->speech_score};
  }
  info.call_quality = engine.call_quality();
  return info;
}

// The three lists come from free functions, not from the `Engine` object, so no mutex is taken.
Expected<RecordJson> list_input_devices() { return device_infos(engine::list_input_devices()); }
Expected<RecordJson> list_virtual_input_devices() { return device_infos(engine::list_virtual_input_devices()); }
Expected<RecordJson> list_output_devices() { return device_infos(engine::list_output_devices()); }

// Shares the mutex with the microphone commands, so it waits while one of them starts or stops the
// engine.
Status start_receive(EngineWrapper& state, const std::string& input_device) {
  std::lock_guard lock(state.mutex);
  return state.engine.start_receive(input_device);
}

void stop_receive(EngineWrapper& state) {
  std::lock_guard lock(state.mutex);
  state.engine.stop_receive();
}

}  // namespace orvena::app
