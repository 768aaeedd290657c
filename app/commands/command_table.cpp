#include "app/commands/command_table.h"

#include "app/commands/calibration.h"
#include "app/commands/calibration_report_file.h"
#include "app/commands/desktop_shell.h"
#include "app/commands/install_commands.h"
#include "app/lifecycle.h"
#include "app/tray_state.h"
#include "engine/calibration/report_json.h"

namespace orvena::app {
namespace {

using enum CommandMode;
using enum ArgType;

const std::string kState(kEngineState);
const std::string kRecording(kRecordingState);
const std::string kCancel(kCancelState);
const std::string kAccount(kAccountState);

CommandSpec later(std::string name, CommandMode mode, std::vector<ArgSpec> args, std::vector<std::string> states) {
  CommandBody body = not_available_yet(name);
  return {std::move(name), mode, std::move(args), std::move(states), std::move(body)};
}

}  // namespace

std::string not_available_yet_text(std::string_view command) {
  return "« " + std::string(command) + " » n’est pas encore disponible dans cette version d’ORVENA.";
}

CommandBody not_available_yet(std::string_view command) {
  return [text = not_available_yet_text(command)](CommandContext&) -> Expected<std::string> { return Error(text); };
}

Expected<std::string> get_last_calibration(CommandContext& context) {
  DesktopShell shell(context.app_ptr());
  const auto report = load_calibration_report(shell);
  if (!report) return std::string("null");
  return engine::calibration::report_to_compact_json(*report);
}

Expected<std::string> start_calibration_body(CommandContext& context) {
  auto answer = start_calibration_command(std::make_shared<DesktopShell>(context.app_ptr()), CalibrationBackend{},
                                          context.raw_args());
  if (!answer) return std::move(answer).error();
  return answer->dump();
}

Expected<std::string> cancel_calibration_body(CommandContext& context) {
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
  return std::string(is_started_minimized() ? "true" : "false");
}

std::vector<CommandSpec> command_table() {
  return {
      later("start_engine", Async, {}, {kState, kAccount}),
      later("stop_engine", Async, {}, {kState, kAccount}),
      later("select_input_device", Async, {{"name", String}}, {kState}),
      later("set_enabled", Sync, {{"enabled", Bool}}, {kState}),
      later("set_strength", Sync, {{"strength", String}}, {kState}),
      later("get_metrics", Sync, {}, {kState}),
      later("list_input_devices", Sync, {}, {}),
      later("list_output_devices", Sync, {}, {}),
      later("list_virtual_input_devices", Sync, {}, {}),
      later("start_receive", Async, {{"inputDevice", String}}, {kState}),
      later("stop_receive", Sync, {}, {kState}),
      later("system_mic_status", Sync, {}, {}),
      later("system_mic_set", Sync, {{"enabled", Bool}}, {kState}),
      later("test_record", Async, {{"deviceName", String}, {"durationSecs", Number}, {"strength", String}},
            {kState, kRecording}),
      later("test_play_original", Async, {}, {kRecording}),
      later("test_play_cleaned", Async, {}, {kRecording}),
      later("test_has_recording", Sync, {}, {kRecording}),
      {"install_virtual_driver", Async, {}, {}, install_virtual_driver_body},
      {"virtual_driver_status", Sync, {}, {}, virtual_driver_status_body},
      {"install_update", Async, {}, {}, install_update_body},
      {"autostart_get", Sync, {}, {}, autostart_get_body},
      {"autostart_set", Sync, {{"enabled", Bool}}, {}, autostart_set_body},
      later("account_status", Sync, {}, {kAccount}),
      later("account_login", Async, {{"email", String}, {"password", String}}, {kAccount}),
      later("account_register", Async, {{"email", String}, {"password", String}, {"referral", OptionalString}},
            {kAccount}),
      later("account_logout", Async, {}, {kAccount}),
      later("account_referral", Async, {}, {kAccount}),
      later("voicelock_status", Sync, {}, {kState}),
      later("voicelock_set_enabled", Sync, {{"enabled", Bool}}, {kState}),
      later("voicelock_download_model", Async, {}, {kState}),
      {"start_calibration", Sync, {{"deviceName", OptionalString}}, {kCancel, kState}, start_calibration_body},
      {"cancel_calibration", Sync, {}, {kCancel}, cancel_calibration_body},
      {"get_last_calibration", Sync, {}, {}, get_last_calibration},
      {"tray_set_state", Sync, {{"on", Bool}}, {}, tray_set_state},
      {"started_minimized", Sync, {}, {}, started_minimized},
  };
}

}  // namespace orvena::app
