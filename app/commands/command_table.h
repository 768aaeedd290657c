// The 35 commands of the page: name, mode, arguments and managed states,
// with their bodies. The bodies that need more than the application get it
// from `CommandServices`: the process's one report sender and the web
// service's settings.
//
//   static const Dispatcher dispatcher(command_table(release_command_services()));
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/account/reports.h"
#include "app/account/speaker_model.h"
#include "app/account/web_service.h"
#include "app/commands/dispatcher.h"

namespace orvena::app {

struct CommandServices {
  // Posts the error report of a failed start and the call report of a stop.
  std::shared_ptr<Reports> reports;
  // Where the account commands send their requests.
  WebService service;
  // Where the speaker model comes from, and its pinned digest.
  SpeakerModelSource speaker_model;
};

// This build's web service, with the reports posted to it.
CommandServices release_command_services();

std::vector<CommandSpec> command_table(const CommandServices& services);

// The bodies built here.
Expected<std::string> get_last_calibration(CommandContext& context);
Expected<std::string> start_calibration_body(CommandContext& context);
Expected<std::string> cancel_calibration_body(CommandContext& context);
Expected<std::string> tray_set_state(CommandContext& context);
Expected<std::string> started_minimized(CommandContext& context);

}  // namespace orvena::app
