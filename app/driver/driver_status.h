// What the page is told about the virtual microphone ("virtual_driver_status",
// and the answer of a successful install): the loop-back device present, the
// input other programs record from, whether the program carries a driver it
// can install, and whether to offer installing or updating it. Computed
// afresh from the devices and the files at every call; never fails.
//
//   DriverStatus status = driver_status(locations, {engine::find_virtual_cable, engine::virtual_mic_for});
//   reply(driver_status_json(status).dump());   // {"device":…,"can_install":…,"mic_name":…,"upgrade":…}
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/json.h"

namespace orvena::app::driver {

struct DriverLocations {
  // The folder holding the program, the carried bundle below it; none when
  // the program's folder could not be resolved (nothing is carried then).
  std::optional<std::filesystem::path> resource_dir;
  // The folder the program's audio server loads plug-ins from; the driver is
  // installed there as ORVENAMicrophone.driver.
  std::filesystem::path plug_in_folder;
};

// The engine's device look-ups (engine::find_virtual_cable and
// engine::virtual_mic_for in the program).
struct LoopbackDevices {
  std::function<std::optional<std::string>()> find_virtual_cable;
  std::function<std::string(const std::string&)> virtual_mic_for;
};

struct DriverStatus {
  std::optional<std::string> device;
  bool can_install = false;
  std::optional<std::string> mic_name;
  std::optional<std::string> upgrade;  // "install", "update" or none
};

DriverStatus driver_status(const DriverLocations& locations, const LoopbackDevices& devices);

// {"device","can_install","mic_name","upgrade"} in this order, nulls for none.
RecordJson driver_status_json(const DriverStatus& status);

}  // namespace orvena::app::driver
