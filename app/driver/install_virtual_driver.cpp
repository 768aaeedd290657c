/*
 * Runs the carried bundle through the script runner and turns the result into a driver status or a
 * French error message for the user. Exit status 0 starts a detached thread that sleeps, then
 * restarts, while the calling thread computes the status and returns it.
 */
#include "app/driver/install_virtual_driver.h"

#include <system_error>
#include <thread>

#include "app/driver/driver_bundle.h"
#include "common/log.h"
#include "common/utf8.h"

namespace orvena::app::driver {

namespace {

constexpr std::string_view kTarget = "orvena::driver";

}  // namespace

void restart_after_install(const Sleep& sleep, const Restart& restart) {
  sleep(kRestartDelay);
  restart();
}

Expected<DriverStatus> install_virtual_driver(const DriverLocations& locations, const LoopbackDevices& devices,
                                              InstallScriptRunner& runner, Restart restart, Sleep sleep) {
  const std::optional<std::filesystem::path> bundle = resource_driver_path(locations.resource_dir);
  if (!bundle) return Error("Micro virtuel absent de l'application.");

  Expected<ScriptOutcome> outcome = runner.run(*bundle);
  if (!outcome) return std::move(outcome).error();
  // Tested before the general failure because 3 is non-zero too; a refusal is answered without a
  // log record.
  if (outcome->exit_status == kInstallCancelledStatus) return Error("Installation annulée.");
  if (outcome->exit_status != 0) {
    // Decoded first, since a program may write bytes that are not UTF-8. The log keeps the blanks
    // that the reply trims.
    const std::string errors = utf8_lossy(outcome->standard_error);
    ORVENA_ERROR(kTarget, "Virtual mic install failed: " + errors);
    return Error("Installation impossible : " + std::string(trim_unicode_white_space(errors)));
  }

  ORVENA_INFO(kTarget, "Virtual mic installed, restarting app");
  try {
    // Both callables move into the thread because it can outlive this call and its parameters.
    std::thread([sleep = std::move(sleep), restart = std::move(restart)] { restart_after_install(sleep, restart); })
        .detach();
  } catch (const std::system_error& e) {
    // The driver is installed; only the restart is missing, which the user can do.
    ORVENA_ERROR(kTarget, std::string("Cannot restart after the install: ") + e.what());
  }
  return driver_status(locations, devices);
}

}  // namespace orvena::app::driver
