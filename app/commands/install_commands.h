// The bodies of the commands that install or register something: the virtual
// microphone driver ("install_virtual_driver", "virtual_driver_status"),
// self-update ("install_update") and launch at login ("autostart_get",
// "autostart_set"), over the running application.
//
//   {"virtual_driver_status", Sync, {}, {}, virtual_driver_status_body},
#pragma once

#include <string>

#include "app/commands/dispatcher.h"
#include "common/error.h"

namespace orvena::app {

Expected<std::string> install_virtual_driver_body(CommandContext& context);
Expected<std::string> virtual_driver_status_body(CommandContext& context);
// Answers nothing on success: the application restarts into the update.
Expected<std::string> install_update_body(CommandContext& context);
Expected<std::string> autostart_get_body(CommandContext& context);
Expected<std::string> autostart_set_body(CommandContext& context);

// The check started once by the setup hook; tells the page "update-available".
void check_for_update_at_start(const std::shared_ptr<desktop::AppHandle>& app);

}  // namespace orvena::app
