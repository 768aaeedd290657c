#include "app/shell_seams.h"

#include "app/commands/install_commands.h"
#include "platform/desktop/autostart/xdg_autostart.h"
#include "platform/desktop/paths.h"

namespace orvena::app {
namespace {

// Launch at login as an XDG autostart entry for this program; absent when
// neither the program nor the configuration folder can be found.
std::shared_ptr<desktop::Autostart> xdg_autostart() {
  auto config_home = desktop::autostart::xdg_config_home();
  auto program = desktop::running_program();
  if (!config_home || !program) return nullptr;
  return std::make_shared<desktop::autostart::XdgAutostart>(
      desktop::autostart::XdgAutostartSettings{.config_home = *config_home, .program = *program});
}

}  // namespace

ShellSeams shell_seams() {
  return {
      .autostart = xdg_autostart(),
      .check_for_update = check_for_update_at_start,
  };
}

}  // namespace orvena::app
