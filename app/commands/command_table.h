// The 35 commands of the page: name, mode, arguments and managed states,
// with their bodies. Bodies that belong to modules still being written
// answer "not available yet" (`not_available_yet`) until they are wired in
// here.
//
//   Dispatcher dispatcher(command_table());
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/commands/dispatcher.h"

namespace orvena::app {

std::vector<CommandSpec> command_table();

// The body of a command whose module has not landed: answers the error
// below without touching anything.
CommandBody not_available_yet(std::string_view command);
std::string not_available_yet_text(std::string_view command);

// The bodies built here.
Expected<std::string> get_last_calibration(CommandContext& context);
Expected<std::string> start_calibration_body(CommandContext& context);
Expected<std::string> cancel_calibration_body(CommandContext& context);
Expected<std::string> tray_set_state(CommandContext& context);
Expected<std::string> started_minimized(CommandContext& context);

}  // namespace orvena::app
