/*
 * Runs the engine commands against simulated audio devices, an in-memory shell and a report sink
 * that records what it is given. Starting and stopping have effects in several places at once:
 * process-wide flags, the system's default input, the count of live audio units, the account's
 * call start and the posted reports. The tests therefore compare several of these after a command,
 * not just its return value. The flags and the remembered default input outlive a fixture object,
 * so SetUp and TearDown put them into a known state around each test.
 */
#include "app/commands/engine_commands.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/account/testing/recording_reports.h"
#include "app/commands/calibration_report_file.h"
#include "app/commands/testing/shell_fixture.h"
#include "app/system_mic/system_mic.h"
#include "common/log.h"
#include "platform/coreaudio/audio_unit.h"

namespace orvena::app {
namespace {

namespace fs = std::filesystem;
using namespace app::testing;

// The input that a successful start makes the system default; compared by exact name.
constexpr const char* kVirtualMic = "ORVENA Microphone";
// The exact error text expected when the simulated system has no loopback device.
constexpr const char* kNoCable = "Micro virtuel non installé. Installez-le depuis ORVENA.";

// Returns a copy taken under the lock, so a test can keep the first call start and compare it with
// the one a later command puts in its place.
std::optional<CallStart> call_start_of(AccountState& account) {
  std::lock_guard lock(account.call_start_mutex);
  return account.call_start;
}

// Members are built in declaration order, and the order matters: the folder comes before the shell
// and the account, whose paths lie inside it, and the engine wrapper before the shell that is
// built on it.
class EngineCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ENGINE_ACTIVE.store(false);
    // The tests expect a start to change the default input, so the system microphone is switched
    // on here and off again in TearDown.
    SYSTEM_MIC_ENABLED.store(true);
    // The remembered microphone is process-wide too; clearing it keeps a stop in one test from
    // giving back a device remembered in another.
    std::lock_guard lock(PREVIOUS_DEFAULT_INPUT.mutex);
    PREVIOUS_DEFAULT_INPUT.name.reset();
  }
  void TearDown() override {
    // Stops both pipelines directly on the engine, whichever of them a test left running, without
    // going through stop_engine and its call report.
    state_.engine.stop();
    state_.engine.stop_receive();
    ENGINE_ACTIVE.store(false);
    SYSTEM_MIC_ENABLED.store(false);
    fs::remove_all(folder_);
  }
  // Stores an account under its mutex; a later error report must then carry this token.
  void sign_in() {
    std::lock_guard lock(account_.stored_mutex);
    account_.stored = StoredAccount{"secret-token", "user@example.com"};
  }
  bool running() { return state_.engine.running->load(); }

  log::ScopedCapture capture_{"warn"};
  std::shared_ptr<sim::SimulatedSystem> system_ = install_devices(standard_devices());
  fs::path folder_ = temporary_folder("orvena_engine_commands_test");
  EngineWrapper state_{engine::EngineSettings{}, delay_denoisers()};
  InMemoryShell app_{folder_ / "data", state_};
  AccountState account_{folder_ / "config", std::nullopt};
  RecordingReports reports_;
};

TEST_F(EngineCommands, StartAndStopBracketACall) {
  // Counters that are not zero before the start show that the call records them as its baseline (7
  // and 3) instead of assuming zero.
  state_.engine.metrics->dropped.store(7);
  state_.engine.metrics->underruns.store(3);
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(start_engine(state_, account_, reports_));
  EXPECT_TRUE(ENGINE_ACTIVE.load());
  EXPECT_TRUE(running());
  EXPECT_EQ(default_input_name(), kVirtualMic);
  const std::optional<CallStart> first = call_start_of(account_);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->dropped_at_start, 7u);
  EXPECT_EQ(first->underruns_at_start, 3u);
  EXPECT_GE(first->started_at, before);

  // A second start leaves the running engine alone but starts the call afresh.
  const std::size_t units = coreaudio::live_audio_units();
  // Moving the counter from 7 to 9 makes the second baseline distinguishable from the first.
  state_.engine.metrics->dropped.store(9);
  ASSERT_TRUE(start_engine(state_, account_, reports_));
  EXPECT_EQ(coreaudio::live_audio_units(), units);
  EXPECT_EQ(call_start_of(account_)->dropped_at_start, 9u);
  EXPECT_GE(call_start_of(account_)->started_at, first->started_at);
  EXPECT_EQ(default_input_name(), kVirtualMic);

  // Set just before the stop, this value must come back as the ended call's latency_us.
  state_.engine.metrics->process_us.store(420);
  stop_engine(app_, state_, account_, reports_);
  EXPECT_FALSE(ENGINE_ACTIVE.load());
  EXPECT_FALSE(running());
  EXPECT_EQ(coreaudio::live_audio_units(), 0u);
  EXPECT_EQ(default_input_name(), kBuiltInMic) << "the default microphone is given back";
  EXPECT_EQ(call_start_of(account_), std::nullopt);
  ASSERT_EQ(reports_.calls().size(), 1u);
  const RecordingReports::EndedCall call = reports_.calls()[0];
  ASSERT_TRUE(call.call_start);
  // 9 and not 7: the reported call begins at the second start.
  EXPECT_EQ(call.call_start->dropped_at_start, 9u);
  EXPECT_EQ(call.metrics.latency_us, 420u);
  EXPECT_EQ(call.metrics.input_sample_rate, 48000u) << "the snapshot is taken before the stop";
  EXPECT_FALSE(call.voice_lock);
  EXPECT_EQ(call.quality.call_quality.mic_rate, 48000u);
  EXPECT_TRUE(reports_.errors().empty());

  // Stopping again hands an empty call over and leaves the user's default alone.
  ASSERT_TRUE(engine::set_default_input(kUsbMic));
  // The user has since chosen the USB microphone. A stop that restored the default a second time
  // would put the built-in one back.
  stop_engine(app_, state_, account_, reports_);
  ASSERT_EQ(reports_.calls().size(), 2u);
  EXPECT_FALSE(reports_.calls()[1].call_start);
  EXPECT_EQ(default_input_name(), kUsbMic);
}

// No input is selected here, so the call runs on the built-in microphone; a stored report counts
// only when its device_name is that microphone.
TEST_F(EngineCommands, CalibrationScoresOnlyForTheCallsMicrophone) {
  const std::pair<const char*, bool> cases[] = {{kBuiltInMic, true}, {kUsbMic, false}};
  for (const auto& [calibrated, scored] : cases) {
    engine::calibration::CalibrationReport report;
    report.device_name = calibrated;
    // Three different values, so that scores swapped between members would show; 130 must arrive
    // as 130.
    report.hardware_score = 130;
    report.environment_score = 70;
    report.speech_score = 55;
    // Each round overwrites the same file, in the data folder the shell was given.
    ASSERT_TRUE(write_calibration_report(folder_ / "data" / "calibration.json", report));
    ASSERT_TRUE(start_engine(state_, account_, reports_));
    stop_engine(app_, state_, account_, reports_);
    // Ended calls accumulate over the rounds, so the last one belongs to this round.
    const auto scores = reports_.calls().back().quality.calibration_scores;
    ASSERT_EQ(scores.has_value(), scored) << calibrated;
    if (scores) {
      EXPECT_EQ(scores->hardware_score, 130u);
      EXPECT_EQ(scores->environment_score, 70u);
      EXPECT_EQ(scores->speech_score, 55u);
    }
  }
}

TEST_F(EngineCommands, FailedStartIsReportedAndLeavesNothingRunning) {
  // Signed out has to come first: nothing in the loop undoes sign_in.
  for (const bool signed_in : {false, true}) {
    SCOPED_TRACE(signed_in ? "signed in" : "signed out");
    // Replaces the fixture's devices with a set lacking the loopback device, which is what makes
    // the start fail.
    install_devices(standard_devices(/*loopback=*/false));
    if (signed_in) sign_in();
    const Status started = start_engine(state_, account_, reports_);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), kNoCable);
    EXPECT_FALSE(ENGINE_ACTIVE.load());
    EXPECT_FALSE(running());
    EXPECT_EQ(coreaudio::live_audio_units(), 0u);
    EXPECT_EQ(call_start_of(account_), std::nullopt);
    EXPECT_EQ(default_input_name(), kBuiltInMic);
    const RecordingReports::PostedError posted = reports_.errors().back();
    EXPECT_EQ(posted.token, signed_in ? std::optional<std::string>("secret-token") : std::nullopt);
    // Compared as text, which also fixes the member order and expects the accented letters of the
    // message unescaped.
    EXPECT_EQ(to_json(posted.report).dump(),
              R"({"app_version":"0.3.4","os":"linux","context":"start_engine","message":")" + std::string(kNoCable) +
                  "\"}");
  }
  EXPECT_EQ(reports_.errors().size(), 2u);
}

TEST_F(EngineCommands, SelectInputDevice) {
  // While stopped: only stored, and the next start uses it.
  ASSERT_TRUE(select_input_device(state_, kUsbMic));
  EXPECT_FALSE(running());
  ASSERT_TRUE(start_engine(state_, account_, reports_));
  EXPECT_EQ(state_.engine.input_name, kUsbMic);

  // While running: stop, store, restart, within the same call.
  const CallStart call = *call_start_of(account_);
  // The earlier copy of the call start is what shows, below, that the restart did not begin a new
  // call: the start time stays the same and no ended call is posted.
  ASSERT_TRUE(select_input_device(state_, kBuiltInMic));
  EXPECT_TRUE(running());
  EXPECT_EQ(state_.engine.input_name, kBuiltInMic);
  EXPECT_EQ(call_start_of(account_)->started_at, call.started_at);
  EXPECT_TRUE(reports_.calls().empty());

  // A restart that fails leaves the engine stopped but still wanted.
  const Status empty = select_input_device(state_, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Input device '' not found");
  EXPECT_FALSE(running());
  // The new name is stored before the restart is tried, so a failed restart does not bring the old
  // device back. An empty name is looked up like any other, not read as the default device.
  EXPECT_EQ(state_.engine.settings.input_device, "");
  EXPECT_TRUE(ENGINE_ACTIVE.load());
  // Unlike a failed start_engine, a failed device change goes back to the caller only and posts no
  // error report.
  EXPECT_TRUE(reports_.errors().empty());
  EXPECT_EQ(default_input_name(), kVirtualMic) << "no restore on a device change";
}

TEST_F(EngineCommands, SetStrengthTakesOnlyTheFourNames) {
  const std::pair<const char*, std::optional<std::uint8_t>> cases[] = {
      {"low", 0}, {"medium", 1}, {"high", 2}, {"auto", 3},
      {"Auto", std::nullopt}, {"HIGH", std::nullopt}, {" low", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [name, value] : cases) {
    // Every case begins at 1, so a refused name must leave 1 behind: "high" ends at 2, while
    // "HIGH" is refused and stays at 1.
    state_.engine.set_strength(1);
    const Status set = set_strength(state_, name);
    EXPECT_EQ(set.has_value(), value.has_value()) << name;
    if (!set) {
      EXPECT_EQ(set.error().message(), "Invalid strength") << name;
    }
    EXPECT_EQ(state_.engine.strength(), value.value_or(1)) << name;
  }
}

TEST_F(EngineCommands, MetricsInTheirMembersAndSources) {
  // Before any start every value is zero; the text comparison also fixes the order of the members.
  EXPECT_EQ(get_metrics(state_).dump(),
            R"({"input_level_rms":0.0,"output_level_rms":0.0,"latency_us":0,"cpu_percent":0.0,"dropped_frames":0,)"
            R"("estimated_latency_ms":0.0,"output_underruns":0,"input_overruns":0,"latency_trims":0,"drift_ppm":0.0,)"
            R"("input_sample_rate":0,"output_sample_rate":0})");
  engine::AtomicMetrics& m = *state_.engine.metrics;
  // 0.1f widened to double would print as 0.10000000149011612; the expected 0.1 requires the short
  // float form.
  m.input_rms = 0.1f;
  m.output_rms = 0.25f;
  m.process_us = 1234;   // answered as latency_us
  m.cpu_percent = 12.34f;
  m.dropped = 5;
  // Microseconds here, milliseconds in the answer: 15500 / 1000 = 15.5.
  m.latency_us = 15500;  // answered as estimated_latency_ms
  m.underruns = 6;
  m.overruns = 7;
  m.trims = 8;
  // JSON has no form for NaN, so the member must be answered as null.
  m.drift_ppm = std::numeric_limits<float>::quiet_NaN();
  m.input_rate = 44100;
  m.output_rate = 48000;
  EXPECT_EQ(get_metrics(state_).dump(),
            R"({"input_level_rms":0.1,"output_level_rms":0.25,"latency_us":1234,"cpu_percent":12.34,)"
            R"("dropped_frames":5,"estimated_latency_ms":15.5,"output_underruns":6,"input_overruns":7,)"
            R"("latency_trims":8,"drift_ppm":null,"input_sample_rate":44100,"output_sample_rate":48000})");
}

TEST_F(EngineCommands, DeviceListsAndReceivePath) {
  auto inputs = list_input_devices();
  auto virtual_inputs = list_virtual_input_devices();
  auto outputs = list_output_devices();
  // All three must hold a value before they are dereferenced below.
  ASSERT_TRUE(inputs && virtual_inputs && outputs);
  EXPECT_EQ(inputs->dump(), R"([{"name":"Built-in Microphone"},{"name":"USB Mic"}])");
  EXPECT_EQ(virtual_inputs->dump(), "[]") << "the program's own microphone is never a receive source";
  EXPECT_EQ(outputs->dump(), R"([{"name":"Speakers"},{"name":"ORVENA Output"}])");

  const Status missing = start_receive(state_, "Nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Input device 'Nobody' not found");
  // The virtual microphone is missing from both input lists, yet can be opened for receiving by
  // name. Starting twice must not add a second pipeline, so the count stays at 2 units.
  ASSERT_TRUE(start_receive(state_, kVirtualMic));
  ASSERT_TRUE(start_receive(state_, kVirtualMic));
  EXPECT_EQ(coreaudio::live_audio_units(), 2u) << "one receive pipeline";
  // Receiving is independent of the call engine and leaves its flag alone.
  EXPECT_FALSE(ENGINE_ACTIVE.load());
  stop_receive(state_);
  EXPECT_EQ(coreaudio::live_audio_units(), 0u);
}

TEST_F(EngineCommands, StopClearsTheFlagBeforeItWaitsForTheEngine) {
  ASSERT_TRUE(start_engine(state_, account_, reports_));
  // Declared outside the block so that the join comes after the mutex is released; joining while
  // holding it would deadlock, since the stop waits for that mutex.
  std::thread stopper;
  {
    // The supervisor (or any engine command) holds the engine mutex.
    std::lock_guard held(state_.mutex);
    stopper = std::thread([this] { stop_engine(app_, state_, account_, reports_); });
    // Polls, because the other thread may not have run yet.
    EXPECT_TRUE(eventually([] { return !ENGINE_ACTIVE.load(); }));
    EXPECT_TRUE(running()) << "cleared while the stop still waits for the mutex";
  }
  stopper.join();
  EXPECT_FALSE(running());
}

}  // namespace
}  // namespace orvena::app
