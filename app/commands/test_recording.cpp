#include "app/commands/test_recording.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/test_recorder.h"

namespace orvena::app {
namespace {

enum class TakeVersion { Original, Cleaned };

Status play_take(RecordingState& slot, TakeVersion version) {
  std::vector<float> samples;
  {
    std::lock_guard lock(slot.mutex);
    if (!slot.recording) return Error("No recording available");
    samples = version == TakeVersion::Original ? slot.recording->original : slot.recording->cleaned;
  }
  return engine::play_buffer(samples);
}

}  // namespace

RecordJson to_json(const TestRecordResult& result) {
  RecordJson json = RecordJson::object();
  json["duration_secs"] = result.duration_secs;
  json["samples"] = result.samples;
  return json;
}

engine::Strength test_take_strength(std::string_view name) {
  if (name == "low") return engine::Strength::Low;
  if (name == "medium") return engine::Strength::Medium;
  if (name == "high") return engine::Strength::High;
  return engine::Strength::Auto;
}

Expected<TestRecordResult> record_test_take(EngineWrapper& state, RecordingState& slot, const std::string& device_name,
                                            std::string_view strength, double duration_secs) {
  // The recorder needs zero or more seconds; a negative request (or NaN) is
  // a caller's mistake, answered without touching the devices or the take.
  if (!(duration_secs >= 0.0)) return Error("Durée d'enregistrement invalide.");
  const engine::Strength level = test_take_strength(strength);
  engine::PipelineConfig config;
  {
    std::lock_guard lock(state.mutex);
    config = state.engine.dsp_config();
  }
  const std::optional<std::string> device = device_name.empty() ? std::nullopt : std::optional(device_name);
  // The page may send any JSON number; one past the float range has no float
  // form, and the recorder takes at most ten seconds anyway.
  const float seconds = static_cast<float>(std::min(duration_secs, double{std::numeric_limits<float>::max()}));
  auto take = engine::record(device, static_cast<std::uint8_t>(level), config, seconds);
  if (!take) return std::move(take).error();

  std::lock_guard lock(slot.mutex);
  slot.recording = std::move(*take);
  const engine::Recording& kept = *slot.recording;
  TestRecordResult result;
  result.samples = kept.original.size();
  result.duration_secs = static_cast<float>(kept.original.size()) / static_cast<float>(kept.sample_rate);
  return result;
}

Status test_play_original(RecordingState& slot) { return play_take(slot, TakeVersion::Original); }
Status test_play_cleaned(RecordingState& slot) { return play_take(slot, TakeVersion::Cleaned); }

bool test_has_recording(RecordingState& slot) {
  std::lock_guard lock(slot.mutex);
  return slot.recording.has_value();
}

}  // namespace orvena::app
