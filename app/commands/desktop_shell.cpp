/*
 * Adapts the application handle to `ShellServices`, so code written against that interface needs
 * no desktop type. Nothing is cached: each method goes back to the handle, and the two state
 * lookups depend on registration before the first command.
 */
#include "app/commands/desktop_shell.h"

#include <cassert>

#include "app/commands/engine_wrapper.h"

namespace orvena::app {

DesktopShell::DesktopShell(std::shared_ptr<desktop::AppHandle> app) : app_(std::move(app)) {}

CancelState& DesktopShell::cancel_state() {
  const auto state = app_->state().get<CancelState>(kCancelState);
  assert(state && "cancelState is registered before any command runs");
  return *state;  // managed states live as long as the application
}

Expected<std::filesystem::path> DesktopShell::data_directory() { return app_->data_dir(); }

Status DesktopShell::emit(std::string_view event, std::string payload_json) {
  return app_->emit(event, std::move(payload_json));
}

// The local `shared_ptr` keeps the wrapper alive while `body` works on the engine.
void DesktopShell::with_engine(const std::function<void(CalibrationEngine&)>& body) {
  const auto wrapper = app_->state().get<EngineWrapper>(kEngineState);
  assert(wrapper && "state is registered before any command runs");
  with_calibration_engine(*wrapper, body);
}

}  // namespace orvena::app
