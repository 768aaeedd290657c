// The engine supervisor: a watchdog that keeps the engine alive while the
// user wants it on (ENGINE_ACTIVE). Once a second it looks at the engine
// under the engine mutex; when the engine stopped by itself, a stream
// reported an error, or a device gave no callback for more than 1500 ms, it
// restarts the engine (stop, fresh stream health, start) and tells the page:
//   "engine-recovering"       {"message","attempt"} before each attempt,
//   "engine-recovered"        null after a restart that worked,
//   "engine-recovery-failed"  {"message","attempt":3} once per outage.
// The first attempt of an outage is immediate; after a failed one it waits
// 2, 4, 8, 16, then 30 s, unless the device list changes meanwhile (the
// devices the engine needs may be back: it tries at the next poll). It
// never starts an engine the user switched off, and touches neither the
// default microphone nor the reports.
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
  // "sound-server" when the desktop's sound server is away (the page then
  // does not ask for the microphone to be plugged in again); else empty.
  std::string cause;
};

// Writes {"message":…,"attempt":…} (with "cause" after them when there is
// one) and emits it under `event`.
Status emit_supervisor_event(const EventEmitter& emit, std::string_view event, const RecoveryEvent& payload);

// The supervisor's own text when it finds the engine stopped.
inline constexpr const char* kEngineStoppedText = "Micro ou micro virtuel indisponible.";
// Its text when the devices went with the desktop's sound server.
inline constexpr const char* kSoundServerGoneText = "Serveur de son indisponible.";

// What the device layer tells the supervisor beside the engine's health.
struct DeviceSignals {
  // Grows with every change of the device list. During an outage a change
  // brings the next attempt forward to the next poll, whatever the
  // back-off: the devices the engine waits for may be back.
  std::function<std::uint64_t()> device_changes;
  // Whether the desktop's sound server, whose devices the engine runs on,
  // is away: then that is the problem the events tell.
  std::function<bool()> sound_server_away;
};

class Supervisor {
 public:
  Supervisor(EngineWrapper& state, EventEmitter emit, SupervisorClock clock, DeviceSignals devices = {});

  // One turn of the loop: sleeps a second, then, if the engine is wanted,
  // looks at it and restarts it when due. Never fails; events that cannot
  // be sent are dropped.
  void poll();

 private:
  using TimePoint = SupervisorClock::TimePoint;

  // The problem of the engine now, if any (engine mutex held inside).
  std::optional<std::string> look(TimePoint now);
  void restart(const std::string& problem, const std::string& cause);

  EngineWrapper& state_;
  EventEmitter emit_;
  SupervisorClock clock_;
  DeviceSignals devices_;
  std::uint64_t device_changes_seen_ = 0;
  std::uint32_t attempt_ = 0;
  TimePoint next_try_;
  bool unhealthy_ = false;
  bool inactive_ = false;  // the last turn found the engine unwanted
};

// The body of the thread "orvena-supervisor": polls for ever.
[[noreturn]] void run_supervisor(EngineWrapper& state, EventEmitter emit, DeviceSignals devices = {},
                                 SupervisorClock clock = system_supervisor_clock());

}  // namespace orvena::app
