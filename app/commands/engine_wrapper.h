// The shell's managed state around the application's one `Engine`: the
// engine behind one mutex, taken only around each engine call. Dropping it
// stops both pipelines (the engine's destructor).
//
//   EngineWrapper wrapper(EngineSettings{});
//   with_calibration_engine(wrapper, [&](CalibrationEngine& engine) { engine.apply_pipeline_config(config); });
#pragma once

#include <functional>
#include <mutex>

#include "app/commands/calibration_engine.h"
#include "engine/denoise/factory.h"
#include "engine/engine.h"

namespace orvena::app {

struct EngineWrapper {
  explicit EngineWrapper(engine::EngineSettings settings,
                         engine::DenoiserFactories denoisers = engine::default_denoiser_factories())
      : engine(std::move(settings), std::move(denoisers)) {}

  std::mutex mutex;
  engine::Engine engine;
};

// Runs `body` with the wrapper's mutex held, on the engine as a calibration
// uses it. What `ShellServices::with_engine` does for the real shell.
void with_calibration_engine(EngineWrapper& wrapper, const std::function<void(CalibrationEngine&)>& body);

}  // namespace orvena::app
