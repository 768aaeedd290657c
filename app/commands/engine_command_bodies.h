// The bodies of the commands that run the audio engine, the system default
// microphone and the test take, over the running application: each takes
// its managed states and arguments from the call, runs the module's function
// (engine_commands.h, system_mic.h, test_recording.h) and writes its answer.
//
//   {"get_metrics", Sync, {}, {kState}, get_metrics_body},
//   {"start_engine", Async, {}, {kState, kAccount}, start_engine_body(reports)},
#pragma once

#include <memory>
#include <string>

#include "app/account/reports.h"
#include "app/commands/dispatcher.h"
#include "common/error.h"

namespace orvena::app {

// A failed start posts its error report through `reports`; a stop hands it
// the call that ended.
CommandBody start_engine_body(std::shared_ptr<Reports> reports);
CommandBody stop_engine_body(std::shared_ptr<Reports> reports);
Expected<std::string> select_input_device_body(CommandContext& context);
Expected<std::string> set_enabled_body(CommandContext& context);
Expected<std::string> set_strength_body(CommandContext& context);
Expected<std::string> get_metrics_body(CommandContext& context);
Expected<std::string> list_input_devices_body(CommandContext& context);
Expected<std::string> list_output_devices_body(CommandContext& context);
Expected<std::string> list_virtual_input_devices_body(CommandContext& context);
Expected<std::string> start_receive_body(CommandContext& context);
Expected<std::string> stop_receive_body(CommandContext& context);

Expected<std::string> system_mic_status_body(CommandContext& context);
Expected<std::string> system_mic_set_body(CommandContext& context);

Expected<std::string> test_record_body(CommandContext& context);
Expected<std::string> test_play_original_body(CommandContext& context);
Expected<std::string> test_play_cleaned_body(CommandContext& context);
Expected<std::string> test_has_recording_body(CommandContext& context);

}  // namespace orvena::app
