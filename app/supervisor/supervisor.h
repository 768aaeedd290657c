// The engine supervisor: a watchdog that keeps the engine alive while the
// user wants it on (ENGINE_ACTIVE). Once a second it looks at the engine
// under the engine mutex; when the engine stopped by itself, a stream
// reported an error, or a device gave no callback for more than 1500 ms, it
// restarts the engine (stop, fresh stream health, start) and tells the page:
//   "engine-recovering"       {"message","attempt"} before each attempt,
//   "engine-recovered"        null after a restart that worked,
//   "engine-recovery-failed"  {"message","attempt":3} once per outage.
// The first attempt of an outage is immediate; after a failed one it waits
// 2, 4, 8, 16, then 30 s. It never starts an engine the user switched off,
// and touches neither the default microphone nor the reports.
//
// Its clock is the uptime clock of the engine's stream health; clock and
// sleep are injected so tests run it in stepped host time.
//
//   Supervisor supervisor(state, emit, system_supervisor_clock());
//   supervisor.poll();   // one turn: sleep a second, look, restart if needed
//
//   // The body of the thread "orvena-supervisor" that the setup hook starts.
//   run_supervisor(state, emit);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/engine_wrapper.h"
#include "common/error.h"
#include "engine/health.h"

namespace orvena::app {

// Sends an event with a JSON payload (text) to every window; fails only when
// the event cannot be sent.
using EventEmitter = std::function<Status(std::string_view event, std::string payload_json)>;

struct SupervisorClock {
  using TimePoint = engine::StreamHealth::Clock::time_point;
  std::function<TimePoint()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The uptime clock and a sleep of the calling thread.
SupervisorClock system_supervisor_clock();

// Payload of "engine-recovering" and "engine-recovery-failed".
struct RecoveryEvent {
  std::string message;  // the problem that decided the attempt
  std::uint32_t attempt = 0;
};

// Writes {"message":…,"attempt":…} and emits it under `event`.
Status emit_supervisor_event(const EventEmitter& emit, std::string_view event, const RecoveryEvent& payload);

// The supervisor's own text when it finds the engine stopped.
inline constexpr const char* kEngineStoppedText = "Micro ou micro virtuel indisponible.";

class Supervisor {
 public:
  Supervisor(EngineWrapper& state, EventEmitter emit, SupervisorClock clock);

  // One turn of the loop: sleeps a second, then, if the engine is wanted,
  // looks at it and restarts it when due. Never fails; events that cannot
  // be sent are dropped.
  void poll();

 private:
  using TimePoint = SupervisorClock::TimePoint;

  // The problem of the engine now, if any (engine mutex held inside).
  std::optional<std::string> look(TimePoint now);
  void restart(const std::string& problem);

  EngineWrapper& state_;
  EventEmitter emit_;
  SupervisorClock clock_;
  std::uint32_t attempt_ = 0;
  TimePoint next_try_;
  bool unhealthy_ = false;
  bool inactive_ = false;  // the last turn found the engine unwanted
};

// The body of the thread "orvena-supervisor": polls for ever.
[[noreturn]] void run_supervisor(EngineWrapper& state, EventEmitter emit,
                                 SupervisorClock clock = system_supervisor_clock());

}  // namespace orvena::app
