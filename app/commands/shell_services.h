// What the calibration commands use of the application shell: the managed
// cancel flag, the application data directory, event emission to the page
// and the engine behind the shell's mutex. The shell implements this
// interface over its desktop framework; tests implement it in memory.
//
//   Status sent = emit_calibration_progress(*app, Json{{"type", "analyzing"}});
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace orvena::app {

class CalibrationEngine;

// Managed state `cancelState`: the cancel flag of the calibration that may be
// recording. Registered before any command runs, holding false; both
// calibration commands lock the mutex to set the flag, and a start replaces it.
struct CancelState {
  std::mutex mutex;
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
};

// The application handle as the commands see it. Shared: a calibration
// thread keeps it alive for as long as it runs.
class ShellServices {
 public:
  virtual ~ShellServices() = default;

  virtual CancelState& cancel_state() = 0;
  // The application data directory, or the resolver's error.
  virtual Expected<std::filesystem::path> data_directory() = 0;
  // Sends `event` with a JSON payload (text) to every window; fails only
  // when the event cannot be emitted.
  virtual Status emit(std::string_view event, std::string payload_json) = 0;
  // Runs `body` with the mutex of `EngineWrapper` held, and only then.
  virtual void with_engine(const std::function<void(CalibrationEngine&)>& body) = 0;
};

// Emits "calibration-progress" with the payload as compact JSON, members of
// every object in alphabetical order.
Status emit_calibration_progress(ShellServices& app, const Json& payload);

}  // namespace orvena::app
