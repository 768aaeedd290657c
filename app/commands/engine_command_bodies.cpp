/*
 * Connects the command table to the engine, system microphone and test recording functions. A body
 * fetches its states and arguments from the context, calls one function of those modules and turns
 * the outcome into JSON text or an error. The small helpers at the top settle that conversion, so
 * the bodies stay free of it. Locking is left to the functions called; none is done here.
 */
#include "app/commands/engine_command_bodies.h"

#include <optional>

#include "app/commands/desktop_shell.h"
#include "app/commands/engine_commands.h"
#include "app/commands/recording_state.h"
#include "app/commands/test_recording.h"
#include "app/system_mic/system_mic.h"

namespace orvena::app {
namespace {

const std::string kNull = "null";

// The returned pointer is a temporary in the bodies below. It lives until the end of the full
// expression, so the reference made with `*` stays valid for the whole call it is passed to, but
// must not be stored.
std::shared_ptr<EngineWrapper> engine_state(CommandContext& context) {
  return context.state<EngineWrapper>(kEngineState);
}
std::shared_ptr<RecordingState> recording_slot(CommandContext& context) {
  return context.state<RecordingState>(kRecordingState);
}

// Invalid UTF-8, as a device name might contain, is replaced in the output; the default handler
// would throw and cost the page the whole answer. The other arguments give compact text with
// non-ASCII characters left unescaped.
std::string json_text(const RecordJson& json) { return json.dump(-1, ' ', false, RecordJson::error_handler_t::replace); }

Expected<std::string> null_or_error(Status status) {
  if (!status) return std::move(status).error();
  return kNull;
}

// An empty list is a success and is answered as `[]`; only a failed query becomes an error.
Expected<std::string> device_list(Expected<RecordJson> list) {
  if (!list) return std::move(list).error();
  return json_text(*list);
}

// The error of a failed lookup is dropped here, so `system_mic_set` still runs and receives an
// empty optional in place of the directory.
std::optional<std::filesystem::path> config_directory(CommandContext& context) {
  auto dir = context.app().config_dir();
  if (!dir) return std::nullopt;
  return *dir;
}

}  // namespace

// The closure owns a share of `reports`, which keeps the sender alive as long as the table entry
// holding this body.
CommandBody start_engine_body(std::shared_ptr<Reports> reports) {
  return [reports](CommandContext& context) -> Expected<std::string> {
    return null_or_error(
        start_engine(*engine_state(context), *context.state<AccountState>(kAccountState), *reports));
  };
}

CommandBody stop_engine_body(std::shared_ptr<Reports> reports) {
  return [reports](CommandContext& context) -> Expected<std::string> {
    DesktopShell shell(context.app_ptr());
    stop_engine(shell, *engine_state(context), *context.state<AccountState>(kAccountState), *reports);
    // `stop_engine` returns no status, so the page gets null even if the engine was not running.
    return kNull;
  };
}

Expected<std::string> select_input_device_body(CommandContext& context) {
  return null_or_error(select_input_device(*engine_state(context), context.args().string("name")));
}

Expected<std::string> set_enabled_body(CommandContext& context) {
  set_enabled(*engine_state(context), context.args().boolean("enabled"));
  return kNull;
}

Expected<std::string> set_strength_body(CommandContext& context) {
  return null_or_error(set_strength(*engine_state(context), context.args().string("strength")));
}

Expected<std::string> get_metrics_body(CommandContext& context) { return json_text(get_metrics(*engine_state(context))); }

Expected<std::string> list_input_devices_body(CommandContext&) { return device_list(list_input_devices()); }
Expected<std::string> list_output_devices_body(CommandContext&) { return device_list(list_output_devices()); }
Expected<std::string> list_virtual_input_devices_body(CommandContext&) {
  return device_list(list_virtual_input_devices());
}

Expected<std::string> start_receive_body(CommandContext& context) {
  return null_or_error(start_receive(*engine_state(context), context.args().string("inputDevice")));
}

Expected<std::string> stop_receive_body(CommandContext& context) {
  stop_receive(*engine_state(context));
  return kNull;
}

Expected<std::string> system_mic_status_body(CommandContext&) { return json_text(to_json(system_mic_status())); }

Expected<std::string> system_mic_set_body(CommandContext& context) {
  return json_text(
      to_json(system_mic_set(*engine_state(context), config_directory(context), context.args().boolean("enabled"))));
}

Expected<std::string> test_record_body(CommandContext& context) {
  const Arguments& args = context.args();
  // The order differs from the table's row: strength comes before the duration here. Arguments are
  // found by name, so only this call depends on the order.
  auto result = record_test_take(*engine_state(context), *recording_slot(context), args.string("deviceName"),
                                 args.string("strength"), args.number("durationSecs"));
  if (!result) return std::move(result).error();
  return json_text(to_json(*result));
}

Expected<std::string> test_play_original_body(CommandContext& context) {
  return null_or_error(test_play_original(*recording_slot(context)));
}

Expected<std::string> test_play_cleaned_body(CommandContext& context) {
  return null_or_error(test_play_cleaned(*recording_slot(context)));
}

Expected<std::string> test_has_recording_body(CommandContext& context) {
  return std::string(test_has_recording(*recording_slot(context)) ? "true" : "false");
}

}  // namespace orvena::app
