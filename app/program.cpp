/*
 * The program is assembled in two steps: the shared states are made first, then registered with a
 * builder next to the handlers. Both the caller and the builder refer to the same state objects,
 * so main() can still stop the engine that the commands work on.
 */
#include "app/program.h"

#include "app/commands/desktop_shell.h"
#include "app/lifecycle.h"

namespace orvena::app {

ProgramStates program_states(engine::DenoiserFactories denoisers) {
  return {
      .engine = std::make_shared<EngineWrapper>(engine::EngineSettings{.input_device = std::nullopt,
                                                                       .output_device = std::nullopt,
                                                                       .channel_mode = engine::ChannelMode::average(),
                                                                       .enabled = true,
                                                                       .strength = 3},
                                                std::move(denoisers)),
      .recording = std::make_shared<RecordingState>(),
      .cancel = std::make_shared<CancelState>(),
  };
}

desktop::ApplicationBuilder program_builder(const ProgramStates& states, const Dispatcher& dispatcher,
                                            SetupHooks setup_hooks, std::shared_ptr<desktop::Autostart> autostart) {
  desktop::ApplicationBuilder builder;
  // The chain's result is dropped and the named builder returned, so these calls have to change it
  // in place.
  builder.single_instance({.on_second_instance = on_second_instance})
      .autostart(std::move(autostart))
      .setup([hooks = std::move(setup_hooks)](const std::shared_ptr<desktop::AppHandle>& app) {
        // The closure owns the hooks, so setup can run after this function has returned.
        return setup_app(app, hooks);
      })
      .manage(std::string(kEngineState), states.engine)
      .manage(std::string(kRecordingState), states.recording)
      .manage(std::string(kCancelState), states.cancel)
      .invoke_handler([&dispatcher](const std::shared_ptr<desktop::AppHandle>& app, const desktop::Call& call) {
        // The capture refers to the caller's dispatcher itself and makes no copy, so it stays
        // valid after this function returns only while that object lives.
        return dispatcher.handle(app, call);
      })
      .on_window_event(on_window_event);
  return builder;
}

}  // namespace orvena::app
