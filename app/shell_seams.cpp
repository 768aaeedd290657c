#include "app/shell_seams.h"

#include <cassert>
#include <cstdlib>
#include <string_view>

#include "app/commands/desktop_shell.h"
#include "app/commands/engine_wrapper.h"
#include "app/commands/install_commands.h"
#include "app/supervisor/supervisor.h"
#include "app/system_mic/system_mic.h"
#include "common/log.h"
#include "engine/device_list_watch.h"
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

// The body of "orvena-supervisor": watches the managed engine for the life of
// the process and tells every window about its recoveries. It also follows
// the device list, to try again as soon as devices come back.
void supervise_engine(std::shared_ptr<desktop::AppHandle> app, std::function<bool()> sound_server_away) {
  const std::shared_ptr<EngineWrapper> state = app->state().get<EngineWrapper>(kEngineState);
  assert(state && "the engine state is managed before the application is built");
  auto watch = engine::DeviceListWatch::start();
  if (!watch) ORVENA_WARN("orvena::supervisor", "Device changes not followed", log::field("error", watch.error().chain()));
  std::shared_ptr<engine::DeviceListWatch> devices = watch ? std::move(*watch) : nullptr;
  run_supervisor(
      *state, [app](std::string_view event, std::string payload_json) { return app->emit(event, std::move(payload_json)); },
      {.device_changes = [devices] { return devices ? devices->changes() : 0; },
       .sound_server_away = std::move(sound_server_away)});
}

void load_system_mic_setting(desktop::AppHandle& app) {
  const auto found = app.config_dir();
  const auto config_dir = found ? std::optional<std::filesystem::path>(*found) : std::nullopt;
  SYSTEM_MIC_ENABLED.store(read_system_mic_enabled(config_dir), std::memory_order_relaxed);
  load_previous_default_input(config_dir);
}

// ORVENA_UPDATE_CHECK=off leaves the start-up update check out: the tests
// that run the program itself never reach the service's host.
bool update_check_wanted() {
  const char* setting = std::getenv("ORVENA_UPDATE_CHECK");
  return setting == nullptr || std::string_view(setting) != "off";
}

}  // namespace

ShellSeams shell_seams(std::function<bool()> sound_server_away) {
  return {
      .autostart = xdg_autostart(),
      .run_supervisor = [sound_server_away = std::move(sound_server_away)](std::shared_ptr<desktop::AppHandle> app) {
        supervise_engine(std::move(app), sound_server_away);
      },
      .check_for_update = update_check_wanted() ? check_for_update_at_start : nullptr,
      .load_system_mic_setting = load_system_mic_setting,
      .restore_default_mic = [] { restore_default_mic(); },
  };
}

}  // namespace orvena::app
