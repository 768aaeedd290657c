// The test take: "test_record" records a short take from a microphone on a
// stream of its own and cleans it offline with the live engine's settings;
// "test_play_original" and "test_play_cleaned" play it back on a real
// speaker. The running engine is never stopped or changed. The slot's mutex
// is held only to copy or replace the take, never while recording or playing.
//
//   auto result = record_test_take(state, slot, "", "auto", 10.0);   // default input, at most 10 s
//   if (result) reply(to_json(*result)); else reply_error(result.error().message());
//   Status played = test_play_cleaned(slot);                          // "No recording available" before a take
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/commands/engine_wrapper.h"
#include "app/commands/recording_state.h"
#include "common/error.h"
#include "common/json.h"
#include "engine/pipeline_config.h"

namespace orvena::app {

struct TestRecordResult {
  float duration_secs = 0;  // length of the unprocessed take
  std::uint64_t samples = 0;
};

// {"duration_secs":…,"samples":…}
RecordJson to_json(const TestRecordResult& result);

// "low", "medium", "high" exactly; every other text, "auto" included, is Auto.
engine::Strength test_take_strength(std::string_view name);

// "test_record". An empty device name lets the recorder choose as the engine
// does; the duration is capped at 10 s by the recorder, and a negative one is
// refused before any device is opened. A failed take keeps the previous one.
Expected<TestRecordResult> record_test_take(EngineWrapper& state, RecordingState& slot, const std::string& device_name,
                                            std::string_view strength, double duration_secs);

// "test_play_original", "test_play_cleaned": block until the take has played.
Status test_play_original(RecordingState& slot);
Status test_play_cleaned(RecordingState& slot);

// "test_has_recording".
bool test_has_recording(RecordingState& slot);

}  // namespace orvena::app
