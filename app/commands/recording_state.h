// Managed state `recordingState`: the last test take, empty at start. The test
// commands copy what they need under the mutex and never record or play while
// holding it.
#pragma once

#include <mutex>
#include <optional>

#include "engine/test_recorder.h"

namespace orvena::app {

struct RecordingState {
  std::mutex mutex;
  std::optional<engine::Recording> recording;
};

}  // namespace orvena::app
