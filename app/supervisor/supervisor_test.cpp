#include "app/supervisor/supervisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "app/account/testing/recording_reports.h"
#include "app/commands/engine_commands.h"
#include "app/commands/testing/shell_fixture.h"
#include "app/system_mic/system_mic.h"
#include "common/log.h"
#include "platform/coreaudio/audio_unit.h"

namespace orvena::app {
namespace {

namespace fs = std::filesystem;
using namespace app::testing;
using namespace std::chrono_literals;

constexpr const char* kUnplugged = "Micro débranché ou indisponible.";
constexpr const char* kOutputLost = "Micro virtuel indisponible (sortie audio perdue).";

std::uint64_t host_ms() { return coreaudio::HostClock::instance().now_ns() / 1'000'000; }

// An event as the page receives it, with its host time relative to a fault.
struct Seen {
  std::string name;
  std::string payload;
  std::int64_t at_ms;
  bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Seen& seen) {
  return out << seen.name << " " << seen.payload << " @" << seen.at_ms;
}

std::string recovery(const std::string& message, int attempt) {
  return R"({"message":")" + message + R"(","attempt":)" + std::to_string(attempt) + "}";
}

// The supervisor on the stepped host clock: each of its one-second sleeps
// moves device time on, and the simulated devices deliver everything that
// falls due. The pipeline thread runs in real time, so a sleep also waits
// until it has taken what a delivering microphone gave (a stalled or lost
// one gives nothing), and the supervisor looks at settled health: the last
// frame taken no earlier than the microphone's last buffer, which ended at
// most one buffer before now. That slack (about 11 ms) is far below the
// 1500 ms silence rule and the one-second poll, so it decides nothing.
class EngineSupervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    ENGINE_ACTIVE.store(false);
    SYSTEM_MIC_ENABLED.store(false);
  }
  void TearDown() override {
    state_.engine.stop();
    ENGINE_ACTIVE.store(false);
    fs::remove_all(folder_);
  }

  SupervisorClock stepped_clock() {
    return {[this] {
              if (auto hook = std::exchange(next_now_hook_, nullptr)) hook();
              return engine::StreamHealth::Clock::now();
            },
            [this](std::chrono::milliseconds period) {
              coreaudio::HostClock::instance().advance(period);
              wait_for_pipeline();
            }};
  }

  void wait_for_pipeline() {
    std::lock_guard lock(state_.mutex);
    const engine::Engine& engine = state_.engine;
    if (!engine.running->load()) return;
    sim::SimulatedDevice* input = system_->device(engine.input_name);
    if (input == nullptr || !input->delivering_rt()) return;
    const std::uint64_t now_ms = engine.health->now_ms();
    const auto buffer_ms = static_cast<std::uint64_t>(std::ceil(input->buffer_frames() * 1000.0 / input->nominal_rate()));
    const auto settled = [&] {
      return engine.health->last_input_ms.load() + 2 * buffer_ms >= now_ms || engine.health->status_at(0, false);
    };
    EXPECT_TRUE(eventually(settled)) << "the pipeline took nothing of what the microphone gave";
  }

  // Devices plugged back in (a fresh set) without moving host time back.
  void replug_devices() { system_ = sim::install_simulated_system(standard_devices()); }
  void poll(int turns = 1) {
    for (int i = 0; i < turns; ++i) supervisor_.poll();
  }
  void start() { ASSERT_TRUE(start_engine(state_, account_, reports_)); }
  void stop() { stop_engine(app_, state_, account_, reports_); }
  bool running() { return state_.engine.running->load(); }

  // Events since `fault_ms` (host time), with times relative to it.
  std::vector<Seen> events_since(std::uint64_t fault_ms) const {
    std::vector<Seen> seen;
    for (const RecordedEvent& e : app_.events()) {
      if (e.host_ms >= fault_ms) seen.push_back({e.name, e.payload, static_cast<std::int64_t>(e.host_ms - fault_ms)});
    }
    return seen;
  }
  // The supervisor's log records, "LEVEL message [attempt]".
  std::vector<std::string> logged() const {
    std::vector<std::string> lines;
    for (const auto& entry : capture_.sink().entries()) {
      if (entry.target != "orvena::supervisor") continue;
      std::string line = std::string(log::level_name(entry.level)) + " " + entry.message;
      if (!entry.field("attempt").empty()) line += " [" + entry.field("attempt") + "]";
      lines.push_back(line);
    }
    return lines;
  }

  log::ScopedCapture capture_{"info"};
  std::shared_ptr<sim::SimulatedSystem> system_ = install_devices(standard_devices());
  fs::path folder_ = temporary_folder("orvena_supervisor_test");
  EngineWrapper state_{engine::EngineSettings{}, delay_denoisers()};
  InMemoryShell app_{folder_ / "data", state_};
  AccountState account_{folder_ / "config", std::nullopt};
  RecordingReports reports_;
  std::function<void()> next_now_hook_;
  Supervisor supervisor_{state_, [this](std::string_view event, std::string payload) {
                           return app_.emit(event, std::move(payload));
                         },
                         stepped_clock()};
};

TEST_F(EngineSupervisor, QuietWhileHealthyAndNeverStartsAnUnwantedEngine) {
  poll(3);
  EXPECT_FALSE(running());
  start();
  poll(5);
  EXPECT_TRUE(running());
  stop();
  poll(3);
  EXPECT_FALSE(running());
  EXPECT_TRUE(app_.events().empty());
  EXPECT_TRUE(logged().empty());
}

TEST_F(EngineSupervisor, StalledDeviceIsRestartedAfterSilence) {
  const std::pair<const char*, const char*> cases[] = {{kBuiltInMic, engine::kInputSilentText},
                                                       {"ORVENA Output", engine::kOutputSilentText}};
  for (const auto& [device, text] : cases) {
    SCOPED_TRACE(device);
    replug_devices();
    start();
    poll(2);
    const std::uint64_t fault = host_ms();
    system_->device(device)->set_stalled(true);
    // Silent for more than 1500 ms at the second poll: restarted at once.
    // The device stays stalled, so the new streams fall silent again and a
    // new outage starts from attempt 1.
    poll(4);
    system_->device(device)->set_stalled(false);
    poll(4);
    const std::vector<Seen> expected = {{"engine-recovering", recovery(text, 1), 2000},
                                        {"engine-recovered", "null", 2000},
                                        {"engine-recovering", recovery(text, 1), 4000},
                                        {"engine-recovered", "null", 4000}};
    EXPECT_EQ(events_since(fault), expected);
    EXPECT_TRUE(running());
    stop();
  }
}

TEST_F(EngineSupervisor, UnpluggedMicrophoneAndItsReturn) {
  ASSERT_TRUE(select_input_device(state_, kUsbMic));
  start();
  poll(2);
  const std::uint64_t fault = host_ms();
  system_->device(kUsbMic)->unplug();
  poll(10);
  EXPECT_FALSE(running());
  replug_devices();  // the microphone is back
  poll(5);
  EXPECT_TRUE(running());
  EXPECT_EQ(state_.engine.input_name, kUsbMic);
  const std::vector<Seen> expected = {
      {"engine-recovering", recovery(kUnplugged, 1), 1000},
      {"engine-recovering", recovery(kEngineStoppedText, 2), 3000},
      {"engine-recovering", recovery(kEngineStoppedText, 3), 7000},
      {"engine-recovery-failed", recovery(kEngineStoppedText, 3), 7000},
      {"engine-recovering", recovery(kEngineStoppedText, 4), 15000},
      {"engine-recovered", "null", 15000},
  };
  EXPECT_EQ(events_since(fault), expected);
  const std::vector<std::string> logs = {
      "WARN Audio stream problem: Micro débranché ou indisponible.",
      "WARN Audio engine restart failed: Input device 'USB Mic' not found [1]",
      "WARN Audio engine restart failed: Input device 'USB Mic' not found [2]",
      "WARN Audio engine restart failed: Input device 'USB Mic' not found [3]",
      "INFO Audio engine recovered [4]",
  };
  EXPECT_EQ(logged(), logs);
}

// The desktop's sound server went with the microphone: the events say so
// (the page then does not ask for the microphone to be plugged in again),
// and once devices come back, the next poll tries at once instead of
// waiting out the back-off.
TEST_F(EngineSupervisor, ASoundServerThatGoesIsToldAndDevicesThatComeBackAreTriedAtOnce) {
  std::atomic<std::uint64_t> changes{0};
  std::atomic<bool> server_away{false};
  Supervisor supervisor(
      state_, [this](std::string_view event, std::string payload) { return app_.emit(event, std::move(payload)); },
      stepped_clock(),
      {.device_changes = [&] { return changes.load(); }, .sound_server_away = [&] { return server_away.load(); }});
  ASSERT_TRUE(select_input_device(state_, kUsbMic));
  start();
  supervisor.poll();
  const std::uint64_t fault = host_ms();
  system_->device(kUsbMic)->unplug();
  server_away.store(true);
  for (int i = 0; i < 3; ++i) supervisor.poll();  // attempts at 1 s and 3 s
  replug_devices();
  server_away.store(false);
  ++changes;
  supervisor.poll();  // at 4 s, not 7 s
  const std::string gone = R"({"message":"Serveur de son indisponible.","attempt":)";
  const std::vector<Seen> expected = {
      {"engine-recovering", gone + R"(1,"cause":"sound-server"})", 1000},
      {"engine-recovering", gone + R"(2,"cause":"sound-server"})", 3000},
      {"engine-recovering", recovery(kEngineStoppedText, 3), 4000},
      {"engine-recovered", "null", 4000},
  };
  EXPECT_EQ(events_since(fault), expected);
  EXPECT_TRUE(running());
}

TEST_F(EngineSupervisor, BackOffOfAProblemThatNeverClears) {
  start();
  poll(2);
  const std::uint64_t fault = host_ms();
  system_->device("ORVENA Output")->unplug();
  poll(100);
  std::vector<Seen> expected = {{"engine-recovering", recovery(kOutputLost, 1), 1000}};
  const std::pair<int, std::int64_t> attempts[] = {{2, 3000}, {3, 7000}, {4, 15000}, {5, 31000}, {6, 61000}, {7, 91000}};
  for (const auto& [attempt, at] : attempts) {
    expected.push_back({"engine-recovering", recovery(kEngineStoppedText, attempt), at});
    if (attempt == 3) expected.push_back({"engine-recovery-failed", recovery(kEngineStoppedText, 3), at});
  }
  EXPECT_EQ(events_since(fault), expected);

  // Off and on again: the count starts over, with an immediate attempt.
  stop();
  poll(3);
  EXPECT_FALSE(running());
  EXPECT_EQ(app_.events().size(), expected.size());
  replug_devices();
  start();
  poll(2);
  const std::uint64_t second_fault = host_ms();
  system_->device("ORVENA Output")->unplug();
  poll();
  const std::vector<Seen> restarted = {{"engine-recovering", recovery(kOutputLost, 1), 1000}};
  EXPECT_EQ(events_since(second_fault), restarted);
}

TEST_F(EngineSupervisor, ProblemClearedBeforeTheNextTryEndsTheOutageQuietly) {
  ASSERT_TRUE(select_input_device(state_, kUsbMic));
  start();
  poll(2);
  const std::uint64_t fault = host_ms();
  system_->device(kUsbMic)->unplug();
  poll();  // attempt 1 fails; the next may come 2 s later
  replug_devices();
  start();  // the user switches on again before that
  poll(3);
  const std::uint64_t second_fault = host_ms();
  system_->device(kUsbMic)->unplug();
  poll();
  const std::vector<Seen> expected = {{"engine-recovering", recovery(kUnplugged, 1), 1000},
                                      {"engine-recovering", recovery(kUnplugged, 1),
                                       static_cast<std::int64_t>(second_fault - fault) + 1000}};
  EXPECT_EQ(events_since(fault), expected);
  const std::vector<std::string> logs = logged();
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "WARN Audio stream problem: Micro débranché ou indisponible."), 2);
}

TEST_F(EngineSupervisor, StreamErrorIsRestartedAtTheNextPoll) {
  start();
  poll(2);
  const std::uint64_t fault = host_ms();
  // Host times cannot be converted for a while: the streams report errors.
  coreaudio::HostClock::instance().fail_timebase_info(KERN_FAILURE);
  app_.on_event = [](const std::string&) { coreaudio::HostClock::instance().fail_timebase_info(KERN_SUCCESS); };
  poll();
  app_.on_event = nullptr;
  poll(3);
  const std::vector<Seen> seen = events_since(fault);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, "engine-recovering");
  EXPECT_EQ(seen[0].at_ms, 1000);
  EXPECT_TRUE(seen[0].payload.starts_with(R"({"message":"Erreur du flux )")) << seen[0].payload;
  EXPECT_TRUE(seen[0].payload.ends_with(R"(","attempt":1})")) << seen[0].payload;
  EXPECT_EQ(seen[1], (Seen{"engine-recovered", "null", 1000}));
  EXPECT_TRUE(running());
}

TEST_F(EngineSupervisor, SwitchedOffDuringARecoveryStaysOff) {
  // The user's "stop_engine" clears ENGINE_ACTIVE first and then waits for
  // the engine mutex: either just before the restart takes it, or while the
  // restart holds it.
  enum class When { BeforeTheRestart, DuringTheRestart };
  for (const When when : {When::BeforeTheRestart, When::DuringTheRestart}) {
    SCOPED_TRACE(when == When::BeforeTheRestart ? "before the restart" : "during the restart");
    log::ScopedCapture capture("info");
    replug_devices();
    start();
    poll(2);
    const std::uint64_t fault = host_ms();
    system_->device("ORVENA Output")->set_stalled(true);
    std::thread stopper;
    const auto switch_off = [&] {
      stopper = std::thread([this] { stop(); });
      EXPECT_TRUE(eventually([] { return !ENGINE_ACTIVE.load(); }));
    };
    app_.on_event = [&](const std::string& event) {
      if (event != "engine-recovering") return;
      if (when == When::BeforeTheRestart) {
        switch_off();
        stopper.join();
      } else {
        next_now_hook_ = switch_off;  // the restart reads the clock with the mutex held
      }
    };
    poll(2);
    app_.on_event = nullptr;
    if (stopper.joinable()) stopper.join();
    system_->device("ORVENA Output")->set_stalled(false);
    poll(3);
    EXPECT_FALSE(running());
    EXPECT_EQ(coreaudio::live_audio_units(), 0u);
    const std::vector<Seen> expected = {{"engine-recovering", recovery(engine::kOutputSilentText, 1), 2000}};
    EXPECT_EQ(events_since(fault), expected);
    for (const auto& entry : capture.sink().entries()) EXPECT_NE(entry.message, "Audio engine recovered");
    std::lock_guard lock(state_.mutex);
    state_.engine.stop();  // even after a failure, so the next case can plug devices in
  }
}

}  // namespace
}  // namespace orvena::app
