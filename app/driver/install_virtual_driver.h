// The body of the command "install_virtual_driver": installs the carried
// driver through the install script and, once it succeeded, restarts the
// program 1.5 s later on a thread of its own, so that the command's reply
// (the driver status, computed right after the script) goes out first and
// the restarted program finds the new devices. The caller runs this off the
// main thread: the script may wait for the user's answer to a prompt.
//
//   auto status = install_virtual_driver(locations, devices, runner, [&] { app.restart(); });
//   if (!status) reply_error(status.error().message());   // "Installation annulée." …
//   else reply(driver_status_json(*status).dump());
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "app/driver/driver_status.h"
#include "app/driver/install_script_runner.h"
#include "common/error.h"

namespace orvena::app::driver {

inline constexpr std::chrono::nanoseconds kRestartDelay = std::chrono::seconds(1) + std::chrono::nanoseconds(500'000'000);

using Restart = std::function<void()>;
using Sleep = std::function<void(std::chrono::nanoseconds)>;

// Sleeps kRestartDelay (resuming after an interruption), then restarts.
void restart_after_install(const Sleep& sleep, const Restart& restart);

Expected<DriverStatus> install_virtual_driver(const DriverLocations& locations, const LoopbackDevices& devices,
                                              InstallScriptRunner& runner, Restart restart,
                                              Sleep sleep = [](std::chrono::nanoseconds delay) {
                                                std::this_thread::sleep_for(delay);
                                              });

}  // namespace orvena::app::driver
