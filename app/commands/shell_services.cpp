#include "app/commands/shell_services.h"

namespace orvena::app {

Status emit_calibration_progress(ShellServices& app, const Json& payload) {
  // `Json` keeps object members sorted by name, so dump() is already in
  // alphabetical order at every level.
  return app.emit("calibration-progress", payload.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace orvena::app
