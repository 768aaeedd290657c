// ShellServices over the running application: the managed cancel flag and
// engine, the application data directory, and events to every page.
//
//   auto shell = std::make_shared<DesktopShell>(app);
//   (void)emit_calibration_progress(*shell, Json{{"type", "analyzing"}});
#pragma once

#include <memory>

#include "app/commands/shell_services.h"
#include "platform/desktop/app_handle.h"

namespace orvena::app {

// Managed-state names, as the commands' parameters call them.
inline constexpr std::string_view kEngineState = "state";
inline constexpr std::string_view kRecordingState = "recordingState";
inline constexpr std::string_view kCancelState = "cancelState";
inline constexpr std::string_view kAccountState = "account";

class DesktopShell final : public ShellServices {
 public:
  // `app` must manage "state" (EngineWrapper) and "cancelState".
  explicit DesktopShell(std::shared_ptr<desktop::AppHandle> app);

  CancelState& cancel_state() override;
  Expected<std::filesystem::path> data_directory() override;
  Status emit(std::string_view event, std::string payload_json) override;
  void with_engine(const std::function<void(CalibrationEngine&)>& body) override;

 private:
  std::shared_ptr<desktop::AppHandle> app_;
};

}  // namespace orvena::app
