/*
 * Records a short mono take, cleans it offline and plays takes back. Recording blocks the caller:
 * it starts a recorder, polls it until it is full, fails or runs out of time, then passes the
 * finished samples through the offline pipeline. Errors from each step go back to the caller, and
 * no partial take is returned.
 */
#include "engine/test_recorder.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "common/log.h"
#include "engine/capture.h"
#include "engine/chain.h"
#include "engine/output.h"

namespace orvena::engine {
namespace {
constexpr const char* kTarget = "orvena_engine::test_recorder";
}  // namespace

Expected<Recording> record(const std::optional<std::string>& device_name, std::uint8_t strength,
                           const PipelineConfig& config, float duration_secs) {
  auto device = find_input_device(device_name);
  if (!device) return std::move(device).error();
  // fmin: a NaN request gives the 10 s cap.
  const float duration = std::fmin(duration_secs, 10.0f);
  auto recorder = MonoRecorder::start(*device, ChannelMode::average(), duration);
  if (!recorder) return std::move(recorder).error();
  ORVENA_INFO(kTarget, "Recording started", log::field("duration_secs", duration_secs),
              log::field("rate", recorder->sample_rate()));

  // A negative duration cannot form a deadline; it records nothing anyway
  // (its capacity is 0), so it waits as for an empty take.
  const float wait_secs = std::fmax(duration + 0.1f, 0.0f);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<float>(wait_secs));
  // A full recorder ends the wait early. The deadline, 0.1 s past the requested length and so 10.1
  // s at most, keeps a device that delivers too little from blocking forever.
  while (std::chrono::steady_clock::now() < deadline && !recorder->is_full()) {
    if (auto error = recorder->error()) return Error(*error);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  auto original = std::move(*recorder).finish();
  if (!original) return std::move(original).error();
  ORVENA_INFO(kTarget, "Recording complete", log::field("samples", original->size()));
  Recording take;
  // Cleaning reads the original, so it must come before the move below.
  take.cleaned = process_offline(config, *original, strength_from_byte(strength));
  take.original = std::move(*original);
  return take;
}

Status play_buffer(std::span<const float> samples) {
  std::optional<audio_io::Device> device = find_real_output_device();
  if (!device) device = audio_io::default_output_device();
  if (!device) return Error("No output device found");
  auto name = device->name();
  // A device whose name cannot be read is still used; only the log field stays empty.
  ORVENA_INFO(kTarget, "Playing on", log::field("device", name ? *name : std::string()));
  return play_mono_blocking(*device, samples);
}

}  // namespace orvena::engine
