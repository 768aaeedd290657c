// Test support for the shell's engine-facing modules: a simulated device set
// on the stepped host clock, the engine with a pure-delay denoiser, the
// application handle in memory (a data folder and recorded events), and
// reads of the system default input.
//
//   auto system = install_devices(/*loopback=*/true);
//   EngineWrapper state(engine::EngineSettings{}, delay_denoisers());
//   InMemoryShell app(temporary_folder("orvena_app_test"), state);
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/engine_wrapper.h"
#include "app/commands/shell_services.h"
#include "audio-io/device.h"
#include "audio-io/test_support.h"
#include "engine/denoise/testing/delay_denoiser.h"
#include "engine/platform/macos.h"
#include "platform/coreaudio/audio_hardware.h"

namespace orvena::app::testing {

namespace sim = coreaudio::sim;

inline constexpr const char* kBuiltInMic = "Built-in Microphone";  // the default input
inline constexpr const char* kUsbMic = "USB Mic";
inline constexpr const char* kSpeakers = "Speakers";

inline sim::SimulatedDeviceConfig microphone(const char* name, bool is_default) {
  return {.name = name, .input_channels = 1, .default_input = is_default, .source = {.kind = sim::SourceKind::kTone}};
}

// Built-in Microphone (the default input), USB Mic, Speakers (the default
// output), and the loop-back pair "ORVENA Output" -> "ORVENA Microphone".
inline sim::SimulatedSystemConfig standard_devices(bool loopback = true) {
  sim::SimulatedSystemConfig config;
  config.devices.push_back(microphone(kBuiltInMic, true));
  config.devices.push_back(microphone(kUsbMic, false));
  config.devices.push_back({.name = kSpeakers, .output_channels = 2, .default_output = true});
  config.loopback = loopback;
  return config;
}

inline std::shared_ptr<sim::SimulatedSystem> install_devices(const sim::SimulatedSystemConfig& config) {
  return audio_io::testing::install_stepped(config);
}

inline engine::DenoiserFactories delay_denoisers() {
  const auto delay = []() -> std::unique_ptr<engine::DenoiseEngine> {
    return std::make_unique<engine::testing::DelayDenoiser>(480, 1.0f, true);
  };
  return {[delay]() -> Expected<std::unique_ptr<engine::DenoiseEngine>> { return delay(); }, delay};
}

// The system default input's name, as the device layer reports it now.
inline std::optional<std::string> default_input_name() {
  const std::optional<audio_io::Device> device = audio_io::default_input_device();
  if (!device) return std::nullopt;
  auto name = device->name();
  if (!name) return std::nullopt;
  return std::move(name).value();
}

// Waits (in real time) until another thread has made `condition` true; false
// when it has not after `limit`, so a fault fails the test instead of hanging it.
inline bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// A fresh, empty folder of this test program, removed by the caller.
inline std::filesystem::path temporary_folder(const std::string& name) {
  const auto folder = std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

struct RecordedEvent {
  std::string name;
  std::string payload;  // JSON text as emitted
  std::uint64_t host_ms = 0;  // host time of the emission
};

// The application handle in memory: a data folder, the engine state, and
// every emitted event with the host time it was sent at.
class InMemoryShell final : public ShellServices {
 public:
  InMemoryShell(std::filesystem::path data, EngineWrapper& state) : data_(std::move(data)), state_(state) {}

  CancelState& cancel_state() override { return cancel_; }
  Expected<std::filesystem::path> data_directory() override { return data_; }
  Status emit(std::string_view event, std::string payload_json) override {
    const std::uint64_t now_ms = coreaudio::HostClock::instance().now_ns() / 1'000'000;
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), std::move(payload_json), now_ms});
    }
    if (on_event) on_event(std::string(event));
    return {};
  }
  void with_engine(const std::function<void(CalibrationEngine&)>& body) override {
    with_calibration_engine(state_, body);
  }

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Runs on the emitting thread after each event is recorded.
  std::function<void(const std::string& event)> on_event;

 private:
  std::filesystem::path data_;
  EngineWrapper& state_;
  CancelState cancel_;
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

}  // namespace orvena::app::testing
