#include "app/driver/driver_status.h"

#include <sys/stat.h>

#include "app/driver/driver_bundle.h"

namespace orvena::app::driver {

DriverStatus driver_status(const DriverLocations& locations, const LoopbackDevices& devices) {
  DriverStatus status;
  status.device = devices.find_virtual_cable();
  status.can_install = resource_driver_path(locations.resource_dir).has_value();
  if (!status.device) return status;

  // The copy is located again, as at install time: it may have gone since.
  if (const std::optional<std::filesystem::path> carried = resource_driver_path(locations.resource_dir)) {
    const std::filesystem::path installed = locations.plug_in_folder / kDriverBundleName;
    struct stat info{};
    if (::stat(installed.c_str(), &info) != 0) {
      status.upgrade = "install";
    } else if (read_bundle_version(installed) != read_bundle_version(*carried)) {
      // Any difference, newer installed copies included: the carried driver is the one this program expects.
      status.upgrade = "update";
    }
  }
  status.mic_name = devices.virtual_mic_for(*status.device);
  return status;
}

RecordJson driver_status_json(const DriverStatus& status) {
  auto text_or_null = [](const std::optional<std::string>& text) { return text ? RecordJson(*text) : RecordJson(nullptr); };
  RecordJson json = RecordJson::object();
  json["device"] = text_or_null(status.device);
  json["can_install"] = status.can_install;
  json["mic_name"] = text_or_null(status.mic_name);
  json["upgrade"] = text_or_null(status.upgrade);
  return json;
}

}  // namespace orvena::app::driver
