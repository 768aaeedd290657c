// A recovery end to end, in real time, on simulated devices: the engine runs
// with the program's own denoiser, the supervisor polls with its real clock
// and one-second sleep, a fault is injected at a random moment between two
// polls, and the time from the fault to the first "engine-recovering" and to
// "engine-recovered" is measured on the monotonic clock. The restart that
// worked (stop, fresh health, start under the engine mutex) is the time from
// its own "engine-recovering" to "engine-recovered". Prints figures; asserts
// nothing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/account/testing/recording_reports.h"
#include "app/commands/engine_commands.h"
#include "app/supervisor/supervisor.h"
#include "platform/coreaudio/host_time.h"
#include "platform/coreaudio/sim/simulated_system.h"

namespace {

using namespace orvena;
using namespace orvena::app;
using namespace std::chrono_literals;
namespace sim = coreaudio::sim;
using SteadyClock = std::chrono::steady_clock;

sim::SimulatedSystemConfig devices() {
  sim::SimulatedSystemConfig config;
  config.devices.push_back({.name = "Built-in Microphone", .input_channels = 1, .default_input = true});
  config.devices.push_back({.name = "USB Mic", .input_channels = 1});
  config.devices.push_back({.name = "Speakers", .output_channels = 2, .default_output = true});
  config.loopback = true;
  return config;
}

// The events of one run, stamped on arrival.
class EventLog {
 public:
  Status emit(std::string_view event, const std::string&) {
    std::function<void()> action;
    {
      std::lock_guard lock(mutex_);
      times_.push_back({std::string(event), SteadyClock::now()});
      if (event == "engine-recovering") action = std::exchange(on_recovering_, nullptr);
    }
    if (action) action();
    changed_.notify_all();
    return {};
  }
  void on_recovering(std::function<void()> action) {
    std::lock_guard lock(mutex_);
    on_recovering_ = std::move(action);
  }
  // The last `event` between `since` and `until`.
  std::optional<SteadyClock::time_point> last_between(const std::string& event, SteadyClock::time_point since,
                                                      SteadyClock::time_point until) {
    std::lock_guard lock(mutex_);
    std::optional<SteadyClock::time_point> found;
    for (const auto& [name, at] : times_) {
      if (name == event && at >= since && at <= until) found = at;
    }
    return found;
  }
  // The first `event` after `since`, waiting up to `limit`.
  std::optional<SteadyClock::time_point> wait_for(const std::string& event, SteadyClock::time_point since,
                                                  std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    std::optional<SteadyClock::time_point> found;
    changed_.wait_for(lock, limit, [&] {
      for (const auto& [name, at] : times_) {
        if (name == event && at >= since) {
          found = at;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, SteadyClock::time_point>> times_;
  std::function<void()> on_recovering_;
};

struct Scenario {
  const char* name;
  // Injects the fault and arms what the restart brings back; returns when
  // the device came back by itself, if it does.
  std::function<std::optional<SteadyClock::time_point>(sim::SimulatedSystem&, EventLog&, EngineWrapper&)> fault;
};

double ms_between(SteadyClock::time_point from, SteadyClock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

void summarise(const char* label, std::vector<double> values) {
  if (values.empty()) {
    std::printf("    %-34s no recovery\n", label);
    return;
  }
  std::sort(values.begin(), values.end());
  std::printf("    %-34s min %7.0f ms   median %7.0f ms   max %7.0f ms\n", label, values.front(),
              values[values.size() / 2], values.back());
}

void run(const Scenario& scenario, int repeats, std::mt19937& random) {
  std::vector<double> to_recovering, to_recovered, restart, back_to_recovered;
  for (int i = 0; i < repeats; ++i) {
    auto system = sim::install_simulated_system(devices());
    EngineWrapper state(engine::EngineSettings{});
    AccountState account(std::filesystem::temp_directory_path(), std::nullopt);
    RecordingReports reports;
    EventLog events;
    if (Status selected = select_input_device(state, "USB Mic"); !selected) return;
    if (Status started = start_engine(state, account, reports); !started) {
      std::printf("%s: %s\n", scenario.name, started.error().chain().c_str());
      return;
    }
    std::atomic<bool> stop{false};
    std::thread supervisor_thread([&] {
      Supervisor supervisor(state, [&](std::string_view event, std::string payload) { return events.emit(event, payload); },
                            system_supervisor_clock());
      while (!stop.load()) supervisor.poll();
    });
    // A random phase against the supervisor's polls.
    std::this_thread::sleep_for(1500ms + std::chrono::milliseconds(random() % 1000));
    const auto fault = SteadyClock::now();
    const std::optional<SteadyClock::time_point> back = scenario.fault(*system, events, state);
    const auto recovering = events.wait_for("engine-recovering", fault, 60s);
    const auto recovered = events.wait_for("engine-recovered", fault, 60s);
    if (recovering) to_recovering.push_back(ms_between(fault, *recovering));
    if (recovered) {
      to_recovered.push_back(ms_between(fault, *recovered));
      if (const auto last_try = events.last_between("engine-recovering", fault, *recovered)) {
        restart.push_back(ms_between(*last_try, *recovered));
      }
      if (back) back_to_recovered.push_back(ms_between(*back, *recovered));
    }
    ENGINE_ACTIVE.store(false);
    stop.store(true);
    supervisor_thread.join();
    std::lock_guard lock(state.mutex);
    state.engine.stop();
  }
  std::printf("%s (%d runs)\n", scenario.name, repeats);
  summarise("fault -> engine-recovering", to_recovering);
  summarise("fault -> engine-recovered", to_recovered);
  summarise("restart that worked", restart);
  if (!back_to_recovered.empty()) summarise("device back -> engine-recovered", back_to_recovered);
}

}  // namespace

int main() {
  coreaudio::HostClock::instance().use_real_time();
  std::mt19937 random(15);
  const Scenario scenarios[] = {
      {"microphone stalled (the restart wakes it)",
       [](sim::SimulatedSystem& system, EventLog& events, EngineWrapper&) -> std::optional<SteadyClock::time_point> {
         sim::SimulatedDevice* mic = system.device("USB Mic");
         mic->set_stalled(true);
         events.on_recovering([mic] { mic->set_stalled(false); });
         return std::nullopt;
       }},
      {"output stalled (the restart wakes it)",
       [](sim::SimulatedSystem& system, EventLog& events, EngineWrapper&) -> std::optional<SteadyClock::time_point> {
         sim::SimulatedDevice* output = system.device("ORVENA Output");
         output->set_stalled(true);
         events.on_recovering([output] { output->set_stalled(false); });
         return std::nullopt;
       }},
      {"stream error (host times unreadable until the restart)",
       [](sim::SimulatedSystem&, EventLog& events, EngineWrapper&) -> std::optional<SteadyClock::time_point> {
         coreaudio::HostClock::instance().fail_timebase_info(KERN_FAILURE);
         events.on_recovering([] { coreaudio::HostClock::instance().fail_timebase_info(KERN_SUCCESS); });
         return std::nullopt;
       }},
      {"microphone unplugged, back 3 s later",
       [](sim::SimulatedSystem& system, EventLog&, EngineWrapper& state) -> std::optional<SteadyClock::time_point> {
         system.device("USB Mic")->unplug();
         std::this_thread::sleep_for(3s);
         // Plugged back in: a fresh device set, installed while no restart runs.
         std::lock_guard lock(state.mutex);
         sim::install_simulated_system(devices());
         return SteadyClock::now();
       }},
  };
  std::printf("Recovery on simulated devices, real time, the program's denoiser\n");
  for (const Scenario& scenario : scenarios) run(scenario, 5, random);
  return 0;
}
