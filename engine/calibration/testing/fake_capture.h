// Scripted stand-ins for the capture side and the clocks of a calibration
// run, so a whole run plays out in stepped time without a sound card.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/calibration/capture_source.h"
#include "engine/calibration/run_clock.h"

namespace orvena::engine::calibration::testing {

// Each thread has its own timeline that only its sleeps advance, so runs on
// several threads stay deterministic. `on_sleep` runs after every sleep, on
// the sleeping thread, with that thread's count of sleeps so far.
class SteppedClock final : public RunClock {
 public:
  std::chrono::nanoseconds monotonic_now() override {
    std::lock_guard lock(mutex_);
    return timelines_[std::this_thread::get_id()].now;
  }
  void sleep_for(std::chrono::nanoseconds duration) override {
    int sleeps = 0;
    {
      std::lock_guard lock(mutex_);
      Timeline& timeline = timelines_[std::this_thread::get_id()];
      timeline.now += duration;
      sleeps = ++timeline.sleeps;
    }
    if (on_sleep) on_sleep(sleeps);
  }
  std::chrono::system_clock::time_point wall_now() override { return wall; }

  std::function<void(int sleeps)> on_sleep;
  std::chrono::system_clock::time_point wall{std::chrono::seconds(1765880000)};

 private:
  struct Timeline {
    std::chrono::nanoseconds now{};
    int sleeps = 0;
  };
  std::mutex mutex_;
  std::map<std::thread::id, Timeline> timelines_;
};

// What one recording does, tick by tick (a tick is one call of error()).
struct RecorderScript {
  std::vector<float> take;  // handed over by finish()
  std::uint32_t sample_rate = 48000;
  std::optional<int> full_at_tick;
  std::optional<int> error_at_tick;
  std::string error_text = "Micro débranché ou indisponible.";
  std::optional<std::string> finish_error;  // finish() fails with it
};

class ScriptedRecorder final : public TakeRecorder {
 public:
  ScriptedRecorder(RecorderScript script, std::atomic<int>& finished)
      : script_(std::move(script)), finished_(finished) {}
  std::optional<std::string> error() override {
    ++ticks_;
    if (script_.error_at_tick && ticks_ >= *script_.error_at_tick) return script_.error_text;
    return std::nullopt;
  }
  bool full() const override { return script_.full_at_tick && ticks_ >= *script_.full_at_tick; }
  std::uint32_t sample_rate() const override { return script_.sample_rate; }
  Expected<std::vector<float>> finish() override {
    finished_.fetch_add(1, std::memory_order_relaxed);
    if (script_.finish_error) return Error(*script_.finish_error);
    return std::move(script_.take);
  }

 private:
  RecorderScript script_;
  std::atomic<int>& finished_;
  int ticks_ = 0;
};

// Devices that hand out one scripted recorder per start, in order (the last
// script repeats).
class ScriptedDevices final : public CaptureDevices {
 public:
  Expected<std::unique_ptr<CaptureDevice>> find_input_device(const std::optional<std::string>& name) override {
    {
      std::lock_guard lock(mutex_);
      requested_names.push_back(name);
    }
    if (lookup_error) return Error(*lookup_error);
    return std::unique_ptr<CaptureDevice>(new Device(*this));
  }

  std::vector<RecorderScript> scripts;
  std::optional<std::string> lookup_error;
  std::optional<std::string> name_error;  // Device::name fails with it
  std::optional<std::string> start_error;
  std::string device_name = "MacBook Pro Microphone";
  std::vector<std::optional<std::string>> requested_names;
  std::vector<float> requested_seconds;
  std::atomic<int> finished{0};

 private:
  class Device final : public CaptureDevice {
   public:
    explicit Device(ScriptedDevices& owner) : owner_(owner) {}
    Expected<std::string> name() const override {
      if (owner_.name_error) return Error(*owner_.name_error);
      return owner_.device_name;
    }
    Expected<std::unique_ptr<TakeRecorder>> start_recording(float max_seconds) override {
      std::lock_guard lock(owner_.mutex_);
      owner_.requested_seconds.push_back(max_seconds);
      if (owner_.start_error) return Error("Failed to build recording stream", Error(*owner_.start_error));
      const std::size_t index = std::min(owner_.started_++, owner_.scripts.size() - 1);
      return std::unique_ptr<TakeRecorder>(new ScriptedRecorder(owner_.scripts[index], owner_.finished));
    }

   private:
    ScriptedDevices& owner_;
  };

  std::mutex mutex_;
  std::size_t started_ = 0;
};

// 15 s of a 150 Hz voice-like tone, half a second on, half a second off over
// a faint hiss: plenty of speech for a calibration.
std::vector<float> alternating_take(float seconds = 15.0f);

}  // namespace orvena::engine::calibration::testing
