// The calibration's capture side on the audio engine: the input device as
// `find_input_device` chooses it, and a `MonoRecorder` of averaged channels
// on it.
//
//   auto outcome = run_calibration(name, cancel, on_progress, {*engine_capture_devices(), clock});
#pragma once

#include <memory>

#include "engine/calibration/capture_source.h"

namespace orvena::engine::calibration {

std::shared_ptr<CaptureDevices> engine_capture_devices();

}  // namespace orvena::engine::calibration
