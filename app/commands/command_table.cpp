/*
 * Builds the table through which the page's calls reach their code, and holds the small bodies for
 * calibration, the tray and the launch state. `release_command_services` makes the shared services
 * first; `command_table` then hands them to the factories that build the bodies needing them,
 * while the other rows name plain functions. The strings in a row are a contract: the dispatcher
 * decodes arguments and checks states by them, and the body looks the same names up again, so a
 * row and its body must change together.
 */
#include "app/commands/command_table.h"

#include "app/account/web_service_reports.h"
#include "app/commands/account_command_bodies.h"
#include "app/commands/calibration.h"
#include "app/commands/calibration_report_file.h"
#include "app/commands/desktop_shell.h"
#include "app/commands/engine_command_bodies.h"
#include "app/commands/install_commands.h"
#include "app/lifecycle.h"
#include "app/tray_state.h"
#include "engine/calibration/report_json.h"

namespace orvena::app {
namespace {

using enum CommandMode;
using enum ArgType;

// `CommandSpec` stores state names as `std::string`, and a `string_view` does not convert to one
// implicitly, so these copies let the rows list them in braces. They are ordinary globals:
// `command_table` must not be called from another file's global initializer, which could run
// before they are built.
const std::string kState(kEngineState);
const std::string kRecording(kRecordingState);
const std::string kCancel(kCancelState);
const std::string kAccount(kAccountState);

}  // namespace

// Each call makes a new report sender, so the result is meant to be built once and shared. The
// same `service` value feeds all three members, which keeps reports, account requests and the
// speaker model on one set of settings.
CommandServices release_command_services() {
  WebService service = release_web_service();
  // Designated initializers have to follow the member order of `CommandServices`; reordering the
  // struct means reordering these too.
  return {
      .reports = std::make_shared<WebServiceReports>(service),
      .service = service,
      .speaker_model = release_speaker_model_source(service),
  };
}

Expected<std::string> get_last_calibration(CommandContext& context) {
  DesktopShell shell(context.app_ptr());
  const auto report = load_calibration_report(shell);
  // Having no report is a successful answer, JSON null, and not an error for the page to show.
  if (!report) return std::string("null");
  return engine::calibration::report_to_compact_json(*report);
}

Expected<std::string> start_calibration_body(CommandContext& context) {
  // The shell is passed as a `shared_ptr`, so the calibration can hold on to it after this body
  // returns; the other two calibration bodies need theirs only during the call and keep it on the
  // stack.
  auto answer = start_calibration_command(std::make_shared<DesktopShell>(context.app_ptr()), CalibrationBackend{},
                                          context.raw_args());
  if (!answer) return std::move(answer).error();
  return answer->dump();
}

Expected<std::string> cancel_calibration_body(CommandContext& context) {
  // The row for this command declares only `cancelState`. Using the shell's `with_engine` here
  // would also need `kState` in the row, or the engine lookup would go unchecked.
  DesktopShell shell(context.app_ptr());
  auto answer = cancel_calibration_command(shell);
  if (!answer) return std::move(answer).error();
  return answer->dump();
}

Expected<std::string> tray_set_state(CommandContext& context) {
  if (Status updated = update_tray_state(context.app(), context.args().boolean("on")); !updated) {
    return std::move(updated).error();
  }
  return std::string("null");
}

Expected<std::string> started_minimized(CommandContext&) {
  // The bare words are JSON booleans, so the page receives a boolean and not a string.
  return std::string(is_started_minimized() ? "true" : "false");
}

// Rows fill `CommandSpec` in member order: name, mode, arguments, states, body. For example,
// `test_record` runs as a task, takes `deviceName`, `durationSecs` and `strength`, and is refused
// unless both `state` and `recordingState` are managed. A Sync body holds up the calling thread
// until it returns. Names must be unique, since the lookup stops at the first match and a second
// row would never run.
std::vector<CommandSpec> command_table(const CommandServices& services) {
  return {
      {"start_engine", Async, {}, {kState, kAccount}, start_engine_body(services.reports)},
      {"stop_engine", Async, {}, {kState, kAccount}, stop_engine_body(services.reports)},
      {"select_input_device", Async, {{"name", String}}, {kState}, select_input_device_body},
      {"set_enabled", Sync, {{"enabled", Bool}}, {kState}, set_enabled_body},
      {"set_strength", Sync, {{"strength", String}}, {kState}, set_strength_body},
      {"get_metrics", Sync, {}, {kState}, get_metrics_body},
      {"list_input_devices", Sync, {}, {}, list_input_devices_body},
      {"list_output_devices", Sync, {}, {}, list_output_devices_body},
      {"list_virtual_input_devices", Sync, {}, {}, list_virtual_input_devices_body},
      {"start_receive", Async, {{"inputDevice", String}}, {kState}, start_receive_body},
      {"stop_receive", Sync, {}, {kState}, stop_receive_body},
      {"system_mic_status", Sync, {}, {}, system_mic_status_body},
      {"system_mic_set", Sync, {{"enabled", Bool}}, {kState}, system_mic_set_body},
      {"test_record", Async, {{"deviceName", String}, {"durationSecs", Number}, {"strength", String}},
       {kState, kRecording}, test_record_body},
      {"test_play_original", Async, {}, {kRecording}, test_play_original_body},
      {"test_play_cleaned", Async, {}, {kRecording}, test_play_cleaned_body},
      {"test_has_recording", Sync, {}, {kRecording}, test_has_recording_body},
      {"install_virtual_driver", Async, {}, {}, install_virtual_driver_body},
      {"virtual_driver_status", Sync, {}, {}, virtual_driver_status_body},
      {"install_update", Async, {}, {}, install_update_body},
      {"autostart_get", Sync, {}, {}, autostart_get_body},
      {"autostart_set", Sync, {{"enabled", Bool}}, {}, autostart_set_body},
      {"account_status", Sync, {}, {kAccount}, account_status_body},
      {"account_login", Async, {{"email", String}, {"password", String}}, {kAccount},
       account_login_body(services.service)},
      {"account_register", Async, {{"email", String}, {"password", String}, {"referral", OptionalString}},
       {kAccount}, account_register_body(services.service)},
      {"account_logout", Async, {}, {kAccount}, account_logout_body(services.service)},
      {"account_referral", Async, {}, {kAccount}, account_referral_body(services.service)},
      {"voicelock_status", Sync, {}, {kState}, voicelock_status_body(services.speaker_model)},
      {"voicelock_set_enabled", Sync, {{"enabled", Bool}}, {kState}, voicelock_set_enabled_body},
      {"voicelock_download_model", Async, {}, {kState}, voicelock_download_model_body(services.speaker_model)},
      {"start_calibration", Sync, {{"deviceName", OptionalString}}, {kCancel, kState}, start_calibration_body},
      {"cancel_calibration", Sync, {}, {kCancel}, cancel_calibration_body},
      {"get_last_calibration", Sync, {}, {}, get_last_calibration},
      {"tray_set_state", Sync, {{"on", Bool}}, {}, tray_set_state},
      {"started_minimized", Sync, {}, {}, started_minimized},
  };
}

}  // namespace orvena::app
