// The commands through which the page runs the audio engine: on and off,
// the microphone, processing and strength, metrics, device lists, and the
// receive pipeline. Each takes the engine mutex only around its engine work;
// the default-microphone switch and the reports run after it is released
// (lock order: engine mutex, then the account locks; never the reverse).
//
// A successful "start_engine" and the next "stop_engine" bracket one call:
// the start stores a CallStart in the account state, the stop hands the
// metrics and the call quality to the call report. ENGINE_ACTIVE tells the
// supervisor that the user wants the engine on.
//
//   WebServiceReports reports(release_web_service());
//   if (Status started = start_engine(state, account, reports); !started) reply_error(started.error().message());
//   RecordJson metrics = get_metrics(state);
//   stop_engine(app, state, account, reports);
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "app/account/account_state.h"
#include "app/account/reports.h"
#include "app/commands/engine_wrapper.h"
#include "app/commands/shell_services.h"
#include "common/error.h"
#include "common/json.h"

namespace orvena::app {

// True from a successful "start_engine" until "stop_engine": the user wants
// the engine running, and the supervisor restarts it while this holds.
extern std::atomic<bool> ENGINE_ACTIVE;

// Starts the engine. On success: ENGINE_ACTIVE, a new CallStart, then the
// switch of the default microphone. On failure the engine's error (its
// outermost message is the page's text) is also posted as an error report;
// nothing is left running and ENGINE_ACTIVE is unchanged.
Status start_engine(EngineWrapper& state, AccountState& account, Reports& reports);

// Clears ENGINE_ACTIVE before it waits for the engine mutex, stops the
// engine, gives the default microphone back and hands the call to the report.
void stop_engine(ShellServices& app, EngineWrapper& state, AccountState& account, Reports& reports);

// "ORVENA Microphone" came back into the desktop's sound server (or left
// it): while the user wants the engine on, the default-microphone switch is
// made again (the server gave its default to another source meanwhile, or
// started afresh); a switch refused while it was away is made now.
void follow_published_microphone(bool published);

// Stores the preferred input (any name, the empty one too), restarting a
// running engine on it; fails with the start's error when the restart does.
Status select_input_device(EngineWrapper& state, const std::string& name);

void set_enabled(EngineWrapper& state, bool enabled);

// "low", "medium", "high" or "auto", exactly; anything else is "Invalid strength".
Status set_strength(EngineWrapper& state, std::string_view strength);

// The twelve metrics; the caller holds the engine mutex.
EngineMetrics snapshot_metrics(const engine::Engine& engine);
RecordJson to_json(const EngineMetrics& metrics);
// "get_metrics": the snapshot as the page receives it.
RecordJson get_metrics(EngineWrapper& state);

// The engine's call-quality summary (asked after the stop) and the scores of
// the last calibration when it was made on the engine's current input.
CallQualityInfo call_quality_info(ShellServices& app, const engine::Engine& engine);

// Arrays of {"name": …}, in the system's device order.
Expected<RecordJson> list_input_devices();
Expected<RecordJson> list_virtual_input_devices();
Expected<RecordJson> list_output_devices();

Status start_receive(EngineWrapper& state, const std::string& input_device);
void stop_receive(EngineWrapper& state);

}  // namespace orvena::app
