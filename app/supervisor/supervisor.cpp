/*
 * Polls the engine's health and restarts it with a growing back-off while the user wants it on.
 * Each poll sleeps, looks at the engine under its mutex, and calls restart() when a problem exists
 * and next_try_ has come. An outage lasts while unhealthy_ is set; attempt_ and next_try_ carry
 * its count and schedule from poll to poll. Those fields have no lock, so one thread must do all
 * the polling.
 */
#include "app/supervisor/supervisor.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "app/commands/engine_commands.h"
#include "common/json.h"
#include "common/log.h"

namespace orvena::app {
namespace {

constexpr const char* kTarget = "orvena::supervisor";
constexpr std::chrono::milliseconds kPollPeriod{1000};

// Seconds before the next attempt after `attempt` failed: 2, 4, 8, 16, then 30.
std::chrono::seconds backoff_after(std::uint32_t attempt) {
  // The cap at 5 keeps the shift in range however long an outage lasts: attempt 3 gives 8 s,
  // attempt 5 gives 32, cut to 30.
  const std::uint32_t doubling = std::min<std::uint32_t>(attempt, 5);
  return std::chrono::seconds(std::min<std::uint32_t>(1u << doubling, 30));
}

bool engine_wanted() { return ENGINE_ACTIVE.load(std::memory_order_acquire); }

}  // namespace

SupervisorClock system_supervisor_clock() {
  // sleep_for resumes after a signal for the rest of the period.
  return {[] { return engine::StreamHealth::Clock::now(); },
          [](std::chrono::milliseconds period) { std::this_thread::sleep_for(period); }};
}

Status emit_supervisor_event(const EventEmitter& emit, std::string_view event, const RecoveryEvent& payload) {
  RecordJson json = RecordJson::object();
  json["message"] = payload.message;
  json["attempt"] = payload.attempt;
  if (!payload.cause.empty()) json["cause"] = payload.cause;
  // Invalid UTF-8 in a message is replaced; the default handler would throw.
  return emit(event, json.dump(-1, ' ', false, RecordJson::error_handler_t::replace));
}

Supervisor::Supervisor(EngineWrapper& state, EventEmitter emit, SupervisorClock clock, DeviceSignals devices)
    : state_(state),
      emit_(std::move(emit)),
      clock_(std::move(clock)),
      devices_(std::move(devices)),
      device_changes_seen_(devices_.device_changes ? devices_.device_changes() : 0),
      next_try_(clock_.now()) {}

void Supervisor::poll() {
  clock_.sleep(kPollPeriod);
  if (!engine_wanted()) {
    attempt_ = 0;
    inactive_ = true;
    return;
  }
  if (inactive_) {
    // Switched on again: whatever went on before is over.
    inactive_ = false;
    unhealthy_ = false;
  }

  const TimePoint now = clock_.now();
  std::optional<std::string> problem = look(now);
  std::string cause;
  if (problem && devices_.sound_server_away && devices_.sound_server_away()) {
    problem = kSoundServerGoneText;
    cause = "sound-server";
  }
  const std::uint64_t changes = devices_.device_changes ? devices_.device_changes() : 0;
  const bool devices_changed = changes != device_changes_seen_;
  // Updated on healthy polls too, so an old change cannot cut short the back-off of a later
  // outage.
  device_changes_seen_ = changes;
  if (!problem) {
    if (unhealthy_) attempt_ = 0;
    unhealthy_ = false;
    return;
  }
  if (!unhealthy_) {
    attempt_ = 0;
    next_try_ = now;
    ORVENA_WARN(kTarget, "Audio stream problem: " + *problem);
  } else if (devices_changed) {
    // If attempt 2 fails at 3 s, the next is due at 7 s; a change seen at 4 s triggers attempt 3
    // then. The count is kept, so the back-off still grows.
    next_try_ = now;
  }
  unhealthy_ = true;
  if (now < next_try_) return;
  restart(*problem, cause);
}

std::optional<std::string> Supervisor::look(TimePoint now) {
  std::lock_guard lock(state_.mutex);
  const engine::Engine& engine = state_.engine;
  const bool running = engine.running->load(std::memory_order_acquire);
  if (!running) return std::string(kEngineStoppedText);
  return engine.health->status_at(engine.health->ms_at(now), running);
}

void Supervisor::restart(const std::string& problem, const std::string& cause) {
  // Counted and announced before the mutex is taken, so an emitter that waits for the engine to be
  // switched off does not deadlock.
  ++attempt_;
  (void)emit_supervisor_event(emit_, "engine-recovering", {problem, attempt_, cause});

  Status started;
  {
    std::lock_guard lock(state_.mutex);
    engine::Engine& engine = state_.engine;
    engine.stop();
    // Clears the stream error and restamps the callbacks, so the 1500 ms
    // silence rule starts anew for the new streams.
    engine.health->reset_at(engine.health->ms_at(clock_.now()));
    started = engine.start();
  }

  if (!engine_wanted()) {
    // The user switched off during the restart ("stop_engine" clears the
    // flag before it waits for the mutex): stop what was just started.
    std::lock_guard lock(state_.mutex);
    state_.engine.stop();
    unhealthy_ = false;
    return;
  }

  // A successful start ends the outage even if the device stays silent; the silence rule then
  // opens a new one at attempt 1.
  if (started) {
    ORVENA_INFO(kTarget, "Audio engine recovered", log::field("attempt", attempt_));
    attempt_ = 0;
    (void)emit_("engine-recovered", "null");
    unhealthy_ = false;
    return;
  }
  // The wait runs from the end of the failed restart, not from the poll's earlier clock reading.
  next_try_ = clock_.now() + backoff_after(attempt_);
  ORVENA_WARN(kTarget, "Audio engine restart failed: " + started.error().message(), log::field("attempt", attempt_));
  // Equality, not "at least", sends this once per outage while attempts go on.
  if (attempt_ == 3) (void)emit_supervisor_event(emit_, "engine-recovery-failed", {problem, attempt_, cause});
}

void run_supervisor(EngineWrapper& state, EventEmitter emit, DeviceSignals devices, SupervisorClock clock) {
  Supervisor supervisor(state, std::move(emit), std::move(clock), std::move(devices));
  for (;;) supervisor.poll();
}

}  // namespace orvena::app
