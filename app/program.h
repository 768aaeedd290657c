// The program's application as main() builds it, for main() and for tests
// that run the same application with services of their own: the engine with
// its start-up settings (stopped) and the commands' other shared states,
// then the builder with the single instance, launch at login, the setup
// hook, the managed states, the command handler and the window events.
//
//   ProgramStates states = program_states();
//   static const Dispatcher dispatcher(command_table(release_command_services()));
//   auto builder = program_builder(states, dispatcher, setup_hooks, seams.autostart);
//   auto app = builder.build(std::move(context));
#pragma once

#include <memory>

#include "app/commands/dispatcher.h"
#include "app/commands/engine_wrapper.h"
#include "app/commands/recording_state.h"
#include "app/commands/shell_services.h"
#include "app/setup.h"
#include "platform/desktop/application.h"

namespace orvena::app {

struct ProgramStates {
  std::shared_ptr<EngineWrapper> engine;
  std::shared_ptr<RecordingState> recording;
  std::shared_ptr<CancelState> cancel;
};

// The engine chooses its devices when it starts; processing on, adaptive
// strength, the input's channels averaged.
ProgramStates program_states(engine::DenoiserFactories denoisers = engine::default_denoiser_factories());

// `dispatcher` answers calls after the builder is gone: it must outlive
// them (the program keeps it for the whole process).
desktop::ApplicationBuilder program_builder(const ProgramStates& states, const Dispatcher& dispatcher,
                                            SetupHooks setup_hooks, std::shared_ptr<desktop::Autostart> autostart);

}  // namespace orvena::app
