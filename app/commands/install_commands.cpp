/*
 * Adapts the driver installer, the updater and the launch-at-login plug-in to command bodies that
 * answer with JSON text or an error. Locations and settings are derived afresh from the running
 * application on each call, so no state is kept here. Work that may restart the program or emit an
 * event receives a callback that owns a shared handle to the application.
 */
#include "app/commands/install_commands.h"

#include "app/driver/driver_settings.h"
#include "app/driver/driver_status.h"
#include "app/driver/install_script_runner.h"
#include "app/driver/install_virtual_driver.h"
#include "app/updater/release_updater_settings.h"
#include "app/updater/update_commands.h"
#include "engine/output.h"
#include "engine/platform/macos.h"
#include "platform/desktop/autostart/launch_at_login_commands.h"

namespace orvena::app {
namespace {

// Hands the engine's own device lookups to the driver code, so both agree on which device is the
// virtual cable.
driver::LoopbackDevices engine_loopback_devices() {
  return {.find_virtual_cable = engine::find_virtual_cable, .virtual_mic_for = engine::virtual_mic_for};
}

// Never fails: without the program's folder nothing is carried, which the
// status says (can_install false) and the install answers itself.
driver::DriverLocations driver_locations(desktop::AppHandle& app) {
  auto resource_dir = app.resource_dir();
  // An absent folder stays nullopt here, distinct from an empty path.
  return {.resource_dir = resource_dir ? std::optional(*resource_dir) : std::nullopt,
          .plug_in_folder = driver::default_plug_in_folder()};
}

// Without a program file to replace the updater refuses to be created, which
// the check logs and the install answers.
desktop::updater::UpdaterSettings updater_settings(desktop::AppHandle& app) {
  auto program = app.program_path();
  return updater::release_updater_settings(app.context(), program ? *program : std::filesystem::path());
}

// Without the plug-in registered the commands answer as a platform error.
Expected<std::shared_ptr<desktop::Autostart>> launch_at_login(desktop::AppHandle& app) {
  auto plugin = app.autostart();
  if (!plugin) return Error("launch at login is not available");
  return plugin;
}

// These two words are already valid JSON, so no serializer is needed.
std::string json_bool(bool value) { return value ? "true" : "false"; }

}  // namespace

Expected<std::string> install_virtual_driver_body(CommandContext& context) {
  const driver::DriverLocations locations = driver_locations(context.app());
  // Without a resource folder the install stops before it runs the installer.
  driver::InstallerProgramRunner runner(driver::default_installer_program(locations.resource_dir.value_or("")),
                                        locations.plug_in_folder);
  // The restart callback captures this shared pointer by value and so keeps the application handle
  // alive for as long as the callback exists.
  const std::shared_ptr<desktop::AppHandle> app = context.app_ptr();
  auto status = driver::install_virtual_driver(locations, engine_loopback_devices(), runner,
                                               [app] { app->restart(); });
  if (!status) return std::move(status).error();
  return driver::driver_status_json(*status).dump();
}

Expected<std::string> virtual_driver_status_body(CommandContext& context) {
  return driver::driver_status_json(driver::driver_status(driver_locations(context.app()), engine_loopback_devices()))
      .dump();
}

Expected<std::string> install_update_body(CommandContext& context) {
  const std::shared_ptr<desktop::AppHandle> app = context.app_ptr();
  // The status lives only in this if statement; on failure its error becomes the answer and the
  // command is answered normally.
  if (Status installed = updater::install_update(updater_settings(*app), [app] { app->restart(); }); !installed) {
    return std::move(installed).error();
  }
  // Reached only after a successful install. The page gets no answer, so the text returned below
  // merely fills the return type.
  context.leave_unanswered();
  return std::string("null");
}

Expected<std::string> autostart_get_body(CommandContext& context) {
  auto plugin = launch_at_login(context.app());
  // Reading treats a missing plug-in as "not enabled" and answers false, whereas
  // autostart_set_body answers with the error.
  if (!plugin) return json_bool(false);
  return json_bool(desktop::autostart::autostart_get(**plugin));
}

Expected<std::string> autostart_set_body(CommandContext& context) {
  auto plugin = launch_at_login(context.app());
  if (!plugin) return std::move(plugin).error();
  auto enabled = desktop::autostart::autostart_set(**plugin, context.args().boolean("enabled"));
  if (!enabled) return std::move(enabled).error();
  // Answers the state that autostart_set returned, not the one the page asked for.
  return json_bool(*enabled);
}

// Returns nothing to its caller: a result reaches the page only as an event. The callback passes
// the outcome of the emit back to the updater.
void check_for_update_at_start(const std::shared_ptr<desktop::AppHandle>& app) {
  updater::check_for_update(updater_settings(*app), [app](std::string_view event, std::string payload) {
    return app->emit(event, std::move(payload));
  });
}

}  // namespace orvena::app
