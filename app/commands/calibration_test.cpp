#include "app/commands/calibration.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "app/commands/calibration_report_file.h"
#include "common/log.h"
#include "engine/calibration/report_json.h"
#include "engine/calibration/testing/fake_capture.h"
#include "engine/calibration/testing/test_signals.h"
#include "engine/chain.h"
#include "engine/denoise/testing/delay_denoiser.h"

namespace orvena::app {
namespace {

namespace calibration = engine::calibration;
namespace fs = std::filesystem;

struct Event {
  std::string name;
  Json payload;
  std::string text;
};

class FakeVoiceLock final : public VoiceEnrolment {
 public:
  bool model_present() const override { return model; }
  Expected<std::string> enroll_processed(std::span<const float> samples) override {
    enrolled_samples = samples.size();
    if (failure) return Error(*failure);
    return std::string(R"({"version":2,"embedding":[0.6,0.8],"segments":4})");
  }
  bool model = true;
  std::optional<std::string> failure;
  std::size_t enrolled_samples = 0;
};

class FakeEngine final : public CalibrationEngine {
 public:
  void apply_pipeline_config(const engine::PipelineConfig& config) override { applied.push_back(config); }
  std::shared_ptr<VoiceEnrolment> voice_lock() override { return voice; }
  std::uint8_t strength() const override { return strength_byte; }

  std::vector<engine::PipelineConfig> applied;
  std::shared_ptr<FakeVoiceLock> voice = std::make_shared<FakeVoiceLock>();
  std::uint8_t strength_byte = 1;
};

// The shell in memory: a data folder, an engine behind a mutex, and an
// emitter that records every event.
class FakeShell final : public ShellServices {
 public:
  explicit FakeShell(fs::path data) : data_(std::move(data)) {}
  CancelState& cancel_state() override { return cancel_; }
  Expected<fs::path> data_directory() override {
    if (!data_available) return Error("No data directory for this user");
    return data_;
  }
  Status emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), Json::parse(payload_json), std::move(payload_json)});
    return {};
  }
  void with_engine(const std::function<void(CalibrationEngine&)>& body) override {
    std::lock_guard lock(engine_mutex_);
    body(engine);
  }
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The "type" of each progress event, in order, other events by name.
  std::vector<std::string> kinds() {
    std::vector<std::string> kinds;
    for (const Event& e : events()) kinds.push_back(e.name == "calibration-progress" ? e.payload["type"].get<std::string>() : e.name);
    return kinds;
  }

  FakeEngine engine;
  bool data_available = true;

 private:
  fs::path data_;
  CancelState cancel_;
  std::mutex mutex_;
  std::mutex engine_mutex_;
  std::vector<Event> events_;
};

class CalibrationCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = fs::temp_directory_path() / ("orvena_calibration_" + std::to_string(::getpid())) / "data";
    fs::remove_all(data_.parent_path());
    shell_ = std::make_shared<FakeShell>(data_);
    devices_ = std::make_shared<calibration::testing::ScriptedDevices>();
    clock_ = std::make_shared<calibration::testing::SteppedClock>();
    script(calibration::testing::alternating_take());
    backend_.devices = devices_;
    backend_.clock = clock_;
    // The real offline processing, over a denoiser that is a plain delay.
    backend_.process_offline = [this](const engine::PipelineConfig& config, std::span<const float> samples,
                                      engine::Strength strength) {
      offline_strengths_.push_back(strength);
      const auto delay = []() -> std::unique_ptr<engine::DenoiseEngine> {
        return std::make_unique<engine::testing::DelayDenoiser>(480, 1.0f, true);
      };
      const engine::DenoiserFactories denoisers{
          [delay]() -> Expected<std::unique_ptr<engine::DenoiseEngine>> { return delay(); }, delay};
      return engine::process_offline(config, samples, strength, denoisers);
    };
    backend_.start_thread = [this](std::function<void()> body) {
      std::lock_guard lock(threads_mutex_);
      threads_.emplace_back(std::move(body));
      return Status();
    };
  }
  void TearDown() override {
    join_all();
    fs::remove_all(data_.parent_path());
  }
  // Joins every calibration thread, also those started by other threads.
  void join_all() {
    for (;;) {
      std::thread thread;
      {
        std::lock_guard lock(threads_mutex_);
        if (threads_.empty()) return;
        thread = std::move(threads_.front());
        threads_.erase(threads_.begin());
      }
      thread.join();
    }
  }
  void script(std::vector<float> take) {
    calibration::testing::RecorderScript script;
    script.take = std::move(take);
    devices_->scripts = {std::move(script)};
  }
  Expected<Json> start(const Json& args) { return start_calibration_command(shell_, backend_, args); }
  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path data_;
  std::shared_ptr<FakeShell> shell_;
  std::shared_ptr<calibration::testing::ScriptedDevices> devices_;
  std::shared_ptr<calibration::testing::SteppedClock> clock_;
  CalibrationBackend backend_;
  std::vector<engine::Strength> offline_strengths_;
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
};

std::vector<std::string> recordings_then(std::size_t recordings, std::vector<std::string> rest) {
  std::vector<std::string> kinds(recordings, "recording");
  kinds.insert(kinds.end(), rest.begin(), rest.end());
  return kinds;
}

TEST_F(CalibrationCommands, WholeCalibrationAppliesEnrolsWritesAndReports) {
  shell_->engine.strength_byte = 7;  // beyond Auto: clamped
  auto reply = start({{"deviceName", "USB Mic"}});
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->is_null());
  join_all();

  EXPECT_EQ(shell_->kinds(), recordings_then(30, {"analyzing", "voicelock-enrolled", "done"}));
  const auto events = shell_->events();
  EXPECT_EQ(events[0].text, R"({"elapsed":0.5,"total":15.0,"type":"recording"})");
  EXPECT_EQ(events[29].text, R"({"elapsed":15.0,"total":15.0,"type":"recording"})");
  EXPECT_EQ(events[30].text, R"({"type":"analyzing"})");
  EXPECT_EQ(events[31].text, "true");
  EXPECT_EQ(devices_->requested_names, (std::vector<std::optional<std::string>>{"USB Mic"}));

  // "done": the report in alphabetical order with widened numbers.
  const Event& done = events[32];
  EXPECT_TRUE(done.text.starts_with(R"({"report":{"date":"1765880000","device_name":"MacBook Pro Microphone",)"
                                    R"("environment":{"background_noise_db":)"))
      << done.text;
  EXPECT_NE(done.text.find(R"("agc_target_rms":0.07999999821186066)"), std::string::npos) << done.text;
  EXPECT_TRUE(done.text.ends_with(R"(},"type":"done"})"));

  // The engine got the report's configuration; the enrolment the cleaned take
  // at the engine's strength.
  const auto file_report = load_calibration_report(*shell_);
  ASSERT_TRUE(file_report);
  ASSERT_EQ(shell_->engine.applied.size(), 1u);
  EXPECT_EQ(shell_->engine.applied[0], file_report->pipeline_config);
  EXPECT_EQ(offline_strengths_, std::vector<engine::Strength>{engine::Strength::Auto});
  EXPECT_EQ(shell_->engine.voice->enrolled_samples, 15u * 48000u);
  EXPECT_EQ(read(data_ / "voiceprint.json"), R"({"version":2,"embedding":[0.6,0.8],"segments":4})");

  // calibration.json holds the same report, pretty and in shortest form.
  const std::string file = read(data_ / "calibration.json");
  EXPECT_TRUE(file.starts_with("{\n  \"device_name\": \"MacBook Pro Microphone\",\n  \"date\": \"1765880000\",\n"));
  EXPECT_NE(file.find("\"agc_target_rms\": 0.08,"), std::string::npos);
  EXPECT_EQ(file, calibration::report_to_pretty_json(*file_report));
  EXPECT_EQ(calibration::report_to_event_json(*file_report), done.payload["report"]);
  EXPECT_FALSE(fs::exists(data_ / "calibration.json.tmp"));
}

TEST_F(CalibrationCommands, DeviceNameArgument) {
  struct Case {
    const char* name;
    Json args;
    std::optional<std::string> device;
  };
  const std::vector<Case> cases = {
      {"a name", {{"deviceName", "Yeti"}}, "Yeti"},
      {"empty text means the default input", {{"deviceName", ""}}, std::nullopt},
      {"null", {{"deviceName", nullptr}}, std::nullopt},
      {"absent", Json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    devices_->requested_names.clear();
    ASSERT_TRUE(start(c.args)) << c.name;
    join_all();
    EXPECT_EQ(devices_->requested_names, std::vector<std::optional<std::string>>{c.device}) << c.name;
  }
  auto wrong = start({{"deviceName", 42}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "invalid argument deviceName: expected a string or null");
}

TEST_F(CalibrationCommands, CancelDuringTheRecording) {
  clock_->on_sleep = [&](int sleeps) {
    if (sleeps == 4) {
      EXPECT_TRUE(cancel_calibration_command(*shell_));
    }
  };
  ASSERT_TRUE(start(Json::object()));
  join_all();
  EXPECT_EQ(shell_->kinds(), recordings_then(3, {"cancelled"}));
  EXPECT_TRUE(shell_->engine.applied.empty());
  EXPECT_FALSE(fs::exists(data_ / "calibration.json"));
  // The flag stays set until the next start replaces it.
  EXPECT_TRUE(shell_->cancel_state().flag->load());
}

TEST_F(CalibrationCommands, CancelAfterTheTakeChangesNothing) {
  const OfflineProcessing process = backend_.process_offline;
  backend_.process_offline = [&](const engine::PipelineConfig& config, std::span<const float> samples,
                                 engine::Strength strength) {
    EXPECT_TRUE(cancel_calibration_command(*shell_));
    return process(config, samples, strength);
  };
  ASSERT_TRUE(start(Json::object()));
  join_all();
  EXPECT_EQ(shell_->kinds(), recordings_then(30, {"analyzing", "voicelock-enrolled", "done"}));
  EXPECT_TRUE(fs::exists(data_ / "calibration.json"));
}

TEST_F(CalibrationCommands, SilentMicrophoneReportsTheError) {
  script(std::vector<float>(15 * 48000, 0.0f));
  ASSERT_TRUE(start(Json::object()));
  join_all();
  ASSERT_EQ(shell_->kinds(), recordings_then(30, {"error"}));
  EXPECT_EQ(shell_->events().back().text,
            R"({"message":"No audio signal detected. Check your microphone connection and volume.","type":"error"})");
  EXPECT_TRUE(shell_->engine.applied.empty());
  EXPECT_FALSE(fs::exists(data_ / "calibration.json"));
}

TEST_F(CalibrationCommands, SecondStartWhileRecordingEndsTheFirst) {
  std::atomic<bool> restarted{false};
  clock_->on_sleep = [&](int sleeps) {
    if (sleeps == 3 && !restarted.exchange(true)) {
      EXPECT_TRUE(start({{"deviceName", "Second"}}));
    }
  };
  ASSERT_TRUE(start({{"deviceName", "First"}}));
  join_all();
  const auto kinds = shell_->kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "recording"), 2 + 30);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "cancelled"), 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "done"), 1);
  EXPECT_EQ(kinds.back(), "done");
  EXPECT_EQ(shell_->engine.applied.size(), 1u);
}

TEST_F(CalibrationCommands, EnrolmentIsSkippedOrFailsWithoutStoppingTheRun) {
  {
    log::ScopedCapture logs("warn");
    shell_->engine.voice->failure = "moins de 3 s de voix détectée — recommencez la calibration en parlant";
    ASSERT_TRUE(start(Json::object()));
    join_all();
    EXPECT_EQ(shell_->kinds(), recordings_then(30, {"analyzing", "done"}));
    EXPECT_TRUE(logs.sink().contains(log::Level::Warn,
                                     "Voice Lock enrollment failed: moins de 3 s de voix détectée — recommencez la "
                                     "calibration en parlant"));
    EXPECT_TRUE(fs::exists(data_ / "calibration.json"));
    EXPECT_FALSE(fs::exists(data_ / "voiceprint.json"));
  }
  shell_ = std::make_shared<FakeShell>(data_);
  shell_->engine.voice->model = false;
  offline_strengths_.clear();
  ASSERT_TRUE(start(Json::object()));
  join_all();
  EXPECT_EQ(shell_->kinds(), recordings_then(30, {"analyzing", "done"}));
  EXPECT_TRUE(offline_strengths_.empty()) << "no offline processing without a speaker model";
  EXPECT_EQ(shell_->engine.voice->enrolled_samples, 0u);
}

TEST_F(CalibrationCommands, UnwritableDataFolderStillReportsDone) {
  fs::create_directories(data_.parent_path());
  std::ofstream(data_) << "a file where the folder should be";
  ASSERT_TRUE(start(Json::object()));
  join_all();
  EXPECT_EQ(shell_->kinds(), recordings_then(30, {"analyzing", "voicelock-enrolled", "done"}));
  EXPECT_EQ(shell_->engine.applied.size(), 1u);
  EXPECT_FALSE(load_calibration_report(*shell_));
}

TEST_F(CalibrationCommands, NoDataDirectoryRefusesToStart) {
  shell_->data_available = false;
  const auto old_flag = shell_->cancel_state().flag;
  auto reply = start(Json::object());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "No data directory for this user");
  EXPECT_TRUE(threads_.empty());
  EXPECT_EQ(shell_->cancel_state().flag, old_flag);
  EXPECT_FALSE(old_flag->load());
  EXPECT_FALSE(load_calibration_report(*shell_));
}

TEST_F(CalibrationCommands, LoadingTheStoredReport) {
  EXPECT_FALSE(load_calibration_report(*shell_)) << "no file yet";
  fs::create_directories(data_);
  std::ofstream(data_ / "calibration.json") << "{\"device_name\": ";
  EXPECT_FALSE(load_calibration_report(*shell_)) << "torn file";

  // A report with a non-finite measurement is written with null and must
  // still load.
  calibration::CalibrationReport report;
  report.device_name = "Yeti";
  report.date = "12";
  report.signal.snr_db = std::numeric_limits<float>::infinity();
  ASSERT_TRUE(write_calibration_report(data_ / "calibration.json", report));
  const auto loaded = load_calibration_report(*shell_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->device_name, "Yeti");
  EXPECT_TRUE(std::isnan(loaded->signal.snr_db));
}

TEST(EmitCalibrationProgress, CompactSortedWidened) {
  struct Recorder final : ShellServices {
    CancelState& cancel_state() override { return cancel; }
    Expected<fs::path> data_directory() override { return fs::path("/tmp"); }
    Status emit(std::string_view event, std::string payload) override {
      sent.emplace_back(event, std::move(payload));
      return {};
    }
    void with_engine(const std::function<void(CalibrationEngine&)>&) override {}
    CancelState cancel;
    std::vector<std::pair<std::string, std::string>> sent;
  } app;
  ASSERT_TRUE(emit_calibration_progress(
      app, Json{{"type", "x"}, {"b", {{"z", 0.08f}, {"a", std::nanf("")}}}, {"a", 3}}));
  ASSERT_EQ(app.sent.size(), 1u);
  EXPECT_EQ(app.sent[0].first, "calibration-progress");
  EXPECT_EQ(app.sent[0].second, R"({"a":3,"b":{"a":null,"z":0.07999999821186066},"type":"x"})");
}

}  // namespace
}  // namespace orvena::app
