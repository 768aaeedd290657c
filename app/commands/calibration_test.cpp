/*
 * Drives whole calibrations against simulated microphones, a stepped host clock and an in-memory
 * shell, then checks the events, the engine's configuration and the files left behind. A start
 * only queues the calibration's body; run_all then executes the queued bodies one after another on
 * real threads, so host time has a single driver. Tests act in the middle of a run through the
 * clock's on_sleep hook or a replaced offline processing function. The speech recording is shared
 * by the suite, while the shell, devices, clock and data folder are set up anew for each test.
 */
#include "app/commands/calibration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "app/commands/calibration_report_file.h"
#include "app/commands/engine_wrapper.h"
#include "audio-io/test_support.h"
#include "common/log.h"
#include "engine/calibration/report_json.h"
#include "engine/calibration/testing/test_signals.h"
#include "engine/chain.h"
#include "engine/denoise/testing/delay_denoiser.h"
#include "engine/voicelock/testing/scripted_network.h"
#include "platform/coreaudio/audio_unit.h"

namespace orvena::app {
namespace {

namespace calibration = engine::calibration;
namespace fs = std::filesystem;
namespace sim = coreaudio::sim;

constexpr const char* kSpeechMic = "Studio Mic";
constexpr const char* kSilentMic = "Built-in Microphone";  // the default input

// Keeps the payload both parsed and as sent: key order and number formatting can only be checked
// on the text.
struct Event {
  std::string name;
  Json payload;
  std::string text;
};

// Both factories hand out the same plain delay, so results do not depend on a real denoiser. They
// differ in type: the first may report an error, the second returns the engine directly.
engine::DenoiserFactories delay_denoisers() {
  const auto delay = []() -> std::unique_ptr<engine::DenoiseEngine> {
    return std::make_unique<engine::testing::DelayDenoiser>(480, 1.0f, true);
  };
  return {[delay]() -> Expected<std::unique_ptr<engine::DenoiseEngine>> { return delay(); }, delay};
}

// The run's ticks on the stepped host clock: each sleep moves host time on,
// and the simulated devices deliver everything that falls due before the
// sleep returns. `on_sleep` runs after every sleep, with the count so far.
class HostTickClock final : public calibration::RunClock {
 public:
  std::chrono::nanoseconds monotonic_now() override {
    return std::chrono::nanoseconds(coreaudio::HostClock::instance().now_ns());
  }
  void sleep_for(std::chrono::nanoseconds duration) override {
    // Time moves before the hook runs, so whatever on_sleep does comes after the audio of that
    // tick was delivered.
    coreaudio::HostClock::instance().advance(duration);
    const int sleeps = ++sleeps_;
    if (on_sleep) on_sleep(sleeps);
  }
  // A fixed wall time makes the report's date predictable: it appears there as the text
  // 1765880000.
  std::chrono::system_clock::time_point wall_now() override { return std::chrono::system_clock::time_point(std::chrono::seconds(1765880000)); }

  std::function<void(int sleeps)> on_sleep;

 private:
  // Never reset, so the count runs on through all calibrations of a test and a condition such as
  // sleeps == 3 holds just once.
  std::atomic<int> sleeps_{0};
};

// The shell in memory: a data folder, the real engine (never started, so no
// pipeline runs) behind the wrapper's mutex, and an emitter that records
// every event.
class FakeShell final : public ShellServices {
 public:
  explicit FakeShell(fs::path data) : data_(std::move(data)) {}
  CancelState& cancel_state() override { return cancel_; }
  Expected<fs::path> data_directory() override {
    if (!data_available) return Error("No data directory for this user");
    return data_;
  }
  Status emit(std::string_view event, std::string payload_json) override {
    // Events arrive on the calibration thread while the test thread may read them.
    std::lock_guard lock(mutex_);
    // Braced initialisers are evaluated left to right, so the text is parsed before the last
    // element moves it away.
    events_.push_back({std::string(event), Json::parse(payload_json), std::move(payload_json)});
    return {};
  }
  void with_engine(const std::function<void(CalibrationEngine&)>& body) override {
    with_calibration_engine(wrapper, body);
  }
  std::vector<Event> events() {
    // Returns a copy, so references a test takes into its own list are not disturbed by later
    // events.
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The "type" of each progress event, in order, other events by name.
  std::vector<std::string> kinds() {
    std::vector<std::string> kinds;
    // A progress event of type recording is listed as "recording", the enrolment event as
    // "voicelock-enrolled".
    for (const Event& e : events()) kinds.push_back(e.name == "calibration-progress" ? e.payload["type"].get<std::string>() : e.name);
    return kinds;
  }

  EngineWrapper wrapper{engine::EngineSettings{}, delay_denoisers()};
  bool data_available = true;

 private:
  fs::path data_;
  CancelState cancel_;
  std::mutex mutex_;
  std::vector<Event> events_;
};

// A calibration take of espeak-ng speech as a WAV file in a folder of its own.
Expected<fs::path> make_speech_wav(const fs::path& dir) {
  auto speech = calibration::testing::spoken_french(
      "Bonjour, je lis ce texte pour regler mon microphone. Le soleil brille sur la mer, "
      "et les enfants jouent dans le jardin.");
  if (!speech) return std::move(speech).error();
  const std::vector<float> take = calibration::testing::calibration_take(*speech, -20.0f);
  const fs::path raw = dir / "take.f32";
  // The temporary stream is flushed and closed at the end of this statement, so sox finds the
  // whole file.
  std::ofstream(raw, std::ios::binary)
      .write(reinterpret_cast<const char*>(take.data()), static_cast<std::streamsize>(take.size() * sizeof(float)));
  const fs::path wav = dir / "take.wav";
  // Raw samples carry no header, so the command has to state the format: 32-bit floats, 48000 per
  // second, one channel.
  const std::string convert = "sox -q -t f32 -r 48000 -c 1 '" + raw.string() + "' '" + wav.string() + "'";
  if (const int status = std::system(convert.c_str()); status != 0) {
    return Error("sox failed (status " + std::to_string(status) + ")");
  }
  return wav;
}

// SetUp gives each test its own shell, devices and backend, with the speech file as the one shared
// input. Everything the backend's lambdas capture belongs to the fixture, so queued bodies must
// finish before it is destroyed.
class CalibrationCommands : public ::testing::Test {
 protected:
  // The take is made for each run of the suite and removed after it, so the
  // suite runs alone, in any order and again.
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "orvena_calibration_wav_XXXXXX").string();
    // mkdtemp writes the generated name over the X characters, hence the mutable string.
    if (::mkdtemp(pattern.data()) == nullptr) {
      // The failure is stored instead of raised, so the assertion in SetUp reports it for each
      // test.
      speech_wav_ = new Expected<fs::path>(Error("cannot make a temporary folder"));
      return;
    }
    speech_folder_ = new fs::path(pattern);
    speech_wav_ = new Expected<fs::path>(make_speech_wav(*speech_folder_));
  }
  static void TearDownTestSuite() {
    // Still null when no folder could be made.
    if (speech_folder_ != nullptr) fs::remove_all(*speech_folder_);
    delete speech_folder_;
    delete speech_wav_;
    // Cleared so that a repeated run of the suite in the same process does not start with dangling
    // pointers.
    speech_folder_ = nullptr;
    speech_wav_ = nullptr;
  }
  void SetUp() override {
    // The setup installs espeak-ng and sox: without them the tests fail.
    ASSERT_TRUE(*speech_wav_) << speech_wav_->error().chain();
    // The default input is the silent one, so a test can tell which device was opened: the named
    // microphone yields a report, the default a missing-signal error.
    sim::SimulatedSystemConfig devices;
    devices.devices.push_back({.name = kSpeechMic, .input_channels = 1,
                               .source = {.kind = sim::SourceKind::kWav, .path = (*speech_wav_)->string()}});
    devices.devices.push_back({.name = kSilentMic, .input_channels = 1, .default_input = true,
                               .source = {.kind = sim::SourceKind::kSilence}});
    system_ = audio_io::testing::install_stepped(devices);

    // The process id keeps test processes running side by side apart. The data folder itself is
    // not created here, so a successful run also shows that missing folders get made.
    data_ = fs::temp_directory_path() / ("orvena_calibration_" + std::to_string(::getpid())) / "data";
    fs::remove_all(data_.parent_path());
    shell_ = std::make_shared<FakeShell>(data_);
    // This gives Voice Lock a speaker model. A test that builds another FakeShell without this
    // step gets a shell whose enrolment is skipped.
    shell_->wrapper.engine.voice_lock->install_embedder(voicelock::testing::scripted_embedder(network_));
    clock_ = std::make_shared<HostTickClock>();
    backend_.clock = clock_;
    // The real offline processing, over a denoiser that is a plain delay.
    backend_.process_offline = [this](const engine::PipelineConfig& config, std::span<const float> samples,
                                      engine::Strength strength) {
      // Recorded so tests can check both the strength used and how often offline processing ran.
      offline_strengths_.push_back(strength);
      return engine::process_offline(config, samples, strength, delay_denoisers());
    };
    // One calibration thread at a time, in the order they were started, so
    // the host clock has one driver: a start made by a running calibration
    // begins once that one has ended.
    backend_.start_thread = [this](std::function<void()> body) {
      // Guarded because a start may also come from inside a running calibration, on that
      // calibration's thread.
      std::lock_guard lock(threads_mutex_);
      pending_.push_back(std::move(body));
      return Status();
    };
  }
  void TearDown() override {
    // Bodies still queued are run first, so none of them writes into the folder after it is
    // removed.
    run_all();
    fs::remove_all(data_.parent_path());
  }
  // Runs every calibration thread to its end, also those started by others.
  void run_all() {
    for (;;) {
      std::function<void()> body;
      {
        // The lock covers just the removal from the queue. Holding it while the body runs would
        // deadlock as soon as that calibration starts another, because start_thread takes the same
        // mutex.
        std::lock_guard lock(threads_mutex_);
        if (pending_.empty()) return;
        body = std::move(pending_.front());
        pending_.erase(pending_.begin());
      }
      // Joined before the next body is taken, which keeps the runs in order and the clock with one
      // driver. The loop looks again afterwards, so a run queued by this one is picked up too.
      std::thread(std::move(body)).join();
    }
  }
  // Success means that the body was queued; nothing is recorded until run_all.
  Expected<Json> start(const Json& args) { return start_calibration_command(shell_, backend_, args); }
  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::shared_ptr<sim::SimulatedSystem> system_;
  fs::path data_;
  std::shared_ptr<FakeShell> shell_;
  std::shared_ptr<voicelock::testing::Script> network_ = std::make_shared<voicelock::testing::Script>();
  std::shared_ptr<HostTickClock> clock_;
  CalibrationBackend backend_;
  std::vector<engine::Strength> offline_strengths_;
  std::mutex threads_mutex_;
  std::vector<std::function<void()>> pending_;

  static fs::path* speech_folder_;
  static Expected<fs::path>* speech_wav_;
};
fs::path* CalibrationCommands::speech_folder_ = nullptr;
Expected<fs::path>* CalibrationCommands::speech_wav_ = nullptr;

// With 2 and {"cancelled"} this gives recording, recording, cancelled.
std::vector<std::string> recordings_then(std::size_t recordings, std::vector<std::string> rest) {
  std::vector<std::string> kinds(recordings, "recording");
  kinds.insert(kinds.end(), rest.begin(), rest.end());
  return kinds;
}

TEST_F(CalibrationCommands, WholeCalibrationAppliesEnrolsWritesAndReports) {
  shell_->wrapper.engine.set_strength(7);  // beyond Auto: clamped
  auto reply = start({{"deviceName", kSpeechMic}});
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->is_null());
  run_all();

  // A take of 15 seconds with an event every half second gives 30 recording events at indices 0 to
  // 29. Analyzing then sits at 30, the enrolment at 31 and done at 32, which the index checks
  // below rely on.
  EXPECT_EQ(shell_->kinds(), recordings_then(30, {"analyzing", "voicelock-enrolled", "done"}));
  const auto events = shell_->events();
  EXPECT_EQ(events[0].text, R"({"elapsed":0.5,"total":15.0,"type":"recording"})");
  EXPECT_EQ(events[29].text, R"({"elapsed":15.0,"total":15.0,"type":"recording"})");
  EXPECT_EQ(events[30].text, R"({"type":"analyzing"})");
  // The enrolment event carries the bare JSON value true, not an object.
  EXPECT_EQ(events[31].text, "true");
  EXPECT_EQ(coreaudio::live_audio_units(), 0u) << "the recording stream is closed";

  // "done": the report in alphabetical order with widened numbers.
  const Event& done = events[32];
  EXPECT_TRUE(done.text.starts_with(R"({"report":{"date":"1765880000","device_name":"Studio Mic",)"
                                    R"("environment":{"background_noise_db":)"))
      << done.text;
  EXPECT_TRUE(done.text.ends_with(R"(},"type":"done"})"));
  // Only a lower bound, so small changes in the scoring do not break the test.
  EXPECT_GE(done.payload["report"]["score"].get<int>(), 50) << "clear speech in a quiet room";

  // The engine runs with the report's configuration; the enrolment had the
  // cleaned take at the engine's strength.
  const auto file_report = load_calibration_report(*shell_);
  ASSERT_TRUE(file_report);
  EXPECT_EQ(shell_->wrapper.engine.dsp_config(), file_report->pipeline_config);
  // One entry shows that the take was processed once, and Auto shows that the 7 set above was
  // clamped to 3.
  EXPECT_EQ(offline_strengths_, std::vector<engine::Strength>{engine::Strength::Auto});
  EXPECT_TRUE(shell_->wrapper.engine.voice_lock->enrolled());
  const auto print = voicelock::Voiceprint::from_json(read(voicelock::voiceprint_path(data_)));
  ASSERT_TRUE(print);
  EXPECT_EQ(print->embedding, (std::vector<float>{1.0f, 0.0f}));
  // The print counts one segment for each run of the scripted network.
  EXPECT_EQ(print->segments, static_cast<std::uint32_t>(network_->runs.load()));

  // calibration.json holds the same report, pretty and in shortest form,
  // and reads back to what "done" carried.
  const std::string file = read(data_ / "calibration.json");
  EXPECT_TRUE(file.starts_with("{\n  \"device_name\": \"Studio Mic\",\n  \"date\": \"1765880000\",\n"));
  // Printing the parsed report again must give the same bytes, so neither parsing nor printing
  // loses digits or fields.
  EXPECT_EQ(file, calibration::report_to_pretty_json(*file_report));
  EXPECT_EQ(calibration::report_to_event_json(*file_report), done.payload["report"]);
}

TEST_F(CalibrationCommands, DeviceNameArgument) {
  const std::string silence =
      R"({"message":"No audio signal detected. Check your microphone connection and volume.","type":"error"})";
  // Each case gives the expected sequence of events and the exact text of the last one, since a
  // device failure reaches the page as an event and not in the reply.
  struct Case {
    const char* name;
    Json args;
    std::vector<std::string> kinds;
    std::string last;
  };
  const std::vector<Case> cases = {
      {"an unknown name", {{"deviceName", "Yeti"}}, {"error"},
       R"({"message":"Input device 'Yeti' not found","type":"error"})"},
      // The default input is the silent microphone.
      {"empty text means the default input", {{"deviceName", ""}}, recordings_then(30, {"error"}), silence},
      {"null", {{"deviceName", nullptr}}, recordings_then(30, {"error"}), silence},
      {"absent", Json::object(), recordings_then(30, {"error"}), silence},
  };
  for (const auto& c : cases) {
    // A new shell for each case starts with no events and a default configuration, so nothing
    // carries over from the case before. It has no speaker model, which does not matter here
    // because these runs fail before enrolment.
    shell_ = std::make_shared<FakeShell>(data_);
    // The start succeeds even for an unknown device: the name is looked up later, by the run
    // itself.
    ASSERT_TRUE(start(c.args)) << c.name;
    run_all();
    EXPECT_EQ(shell_->kinds(), c.kinds) << c.name;
    EXPECT_EQ(shell_->events().back().text, c.last) << c.name;
    EXPECT_EQ(shell_->wrapper.engine.dsp_config(), engine::PipelineConfig{}) << c.name << ": nothing applied";
    EXPECT_FALSE(fs::exists(data_ / "calibration.json")) << c.name;
  }
  // A value of the wrong type is refused before any thread is started, so this error comes back in
  // the reply.
  auto wrong = start({{"deviceName", 42}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "invalid argument deviceName: expected a string or null");
}

TEST_F(CalibrationCommands, CancelDuringTheRecording) {
  clock_->on_sleep = [&](int sleeps) {
    // The flag is raised as the fourth sleep ends, and the run notices it before reporting that
    // tick. Three recording events therefore come out, not four.
    if (sleeps == 4) {
      EXPECT_TRUE(cancel_calibration_command(*shell_));
    }
  };
  ASSERT_TRUE(start({{"deviceName", kSpeechMic}}));
  run_all();
  EXPECT_EQ(shell_->kinds(), recordings_then(3, {"cancelled"}));
  EXPECT_EQ(coreaudio::live_audio_units(), 0u) << "the recording stream is closed";
  // A cancelled run ends before the configuration is applied, so the engine keeps its defaults.
  EXPECT_EQ(shell_->wrapper.engine.dsp_config(), engine::PipelineConfig{});
  EXPECT_FALSE(fs::exists(data_ / "calibration.json"));
  // The flag stays set until the next start replaces it.
  EXPECT_TRUE(shell_->cancel_state().flag->load());
}

TEST_F(CalibrationCommands, CancelAfterTheTakeChangesNothing) {
  // Copied first, because the replacement calls it; going through backend_.process_offline would
  // make the lambda call itself. The replacement has to be in place before the start, since the
  // job takes its own copy of the backend.
  const OfflineProcessing process = backend_.process_offline;
  backend_.process_offline = [&](const engine::PipelineConfig& config, std::span<const float> samples,
                                 engine::Strength strength) {
    // Offline processing runs during enrolment, after the last look at the flag, so this cancel
    // succeeds as a command but the run still completes.
    EXPECT_TRUE(cancel_calibration_command(*shell_));
    return process(config, samples, strength);
  };
  ASSERT_TRUE(start({{"deviceName", kSpeechMic}}));
  run_all();
  EXPECT_EQ(shell_->kinds(), recordings_then(30, {"analyzing", "voicelock-enrolled", "done"}));
  EXPECT_TRUE(fs::exists(data_ / "calibration.json"));
}

TEST_F(CalibrationCommands, SecondStartWhileRecordingEndsTheFirst) {
  clock_->on_sleep = [&](int sleeps) {
    // The count goes on in the second run at 4, so the hook does not start a third.
    if (sleeps == 3) {
      // Called on the first run's thread. The new body is merely queued, but the flags are swapped
      // at once, so the first run is cancelled at this very tick and the second begins after it
      // has ended.
      EXPECT_TRUE(start({{"deviceName", kSpeechMic}}));
    }
  };
  ASSERT_TRUE(start({{"deviceName", kSpeechMic}}));
  run_all();
  // The first sees the cancel when its third sleep ends; the second records
  // in full.
  std::vector<std::string> expected = recordings_then(2, {"cancelled"});
  // The second run uses the same shell, so its events follow the first run's in one list.
  for (const auto& kind : recordings_then(30, {"analyzing", "voicelock-enrolled", "done"})) expected.push_back(kind);
  EXPECT_EQ(shell_->kinds(), expected);
  // The cancelled run never reached offline processing, so the one entry belongs to the second.
  EXPECT_EQ(offline_strengths_.size(), 1u) << "one enrolment";
  EXPECT_FALSE(shell_->cancel_state().flag->load()) << "the second run's flag";
}

TEST_F(CalibrationCommands, EnrolmentIsSkippedOrFailsWithoutStoppingTheRun) {
  {
    log::ScopedCapture logs("warn");
    // The scripted failure makes the enrolment return an error. That costs the voiceprint file and
    // the enrolment event, while the report is still written.
    network_->failing_runs = {1};
    ASSERT_TRUE(start({{"deviceName", kSpeechMic}}));
    run_all();
    EXPECT_EQ(shell_->kinds(), recordings_then(30, {"analyzing", "done"}));
    EXPECT_TRUE(logs.sink().contains(log::Level::Warn, "Voice Lock enrollment failed: scripted failure"));
    EXPECT_TRUE(fs::exists(data_ / "calibration.json"));
    EXPECT_FALSE(fs::exists(voicelock::voiceprint_path(data_)));
    EXPECT_FALSE(shell_->wrapper.engine.voice_lock->enrolled());
  }
  // Without a speaker model.
  shell_ = std::make_shared<FakeShell>(data_);
  // The run above did process its take before the enrolment failed, so its entry has to go before
  // the emptiness check below means anything.
  offline_strengths_.clear();
  ASSERT_TRUE(start({{"deviceName", kSpeechMic}}));
  run_all();
  EXPECT_EQ(shell_->kinds(), recordings_then(30, {"analyzing", "done"}));
  EXPECT_TRUE(offline_strengths_.empty()) << "no offline processing without a speaker model";
  EXPECT_FALSE(fs::exists(voicelock::voiceprint_path(data_)));
}

// The events stay as they are, but neither file is lost without a trace:
// each failed write leaves a warning with the file and the error.
TEST_F(CalibrationCommands, UnwritableDataFolderStillReportsDoneAndWarns) {
  log::ScopedCapture logs("warn");
  fs::create_directories(data_.parent_path());
  // A plain file takes the place of the data folder, so creating the folder fails and so does each
  // write below it.
  std::ofstream(data_) << "a file where the folder should be";
  ASSERT_TRUE(start({{"deviceName", kSpeechMic}}));
  run_all();
  EXPECT_EQ(shell_->kinds(), recordings_then(30, {"analyzing", "voicelock-enrolled", "done"}));
  // The voiceprint is installed in memory before its file is written, so a failed write does not
  // undo the enrolment.
  EXPECT_TRUE(shell_->wrapper.engine.voice_lock->enrolled());
  EXPECT_FALSE(load_calibration_report(*shell_));

  std::vector<std::string> files;
  for (const auto& e : logs.sink().entries()) {
    // Other warnings may be captured too, for example from the load above, so entries are picked
    // by message.
    if (e.message != "Calibration file not written") continue;
    EXPECT_EQ(e.level, log::Level::Warn);
    EXPECT_EQ(e.target, "orvena::commands");
    EXPECT_FALSE(e.field("error").empty()) << e.field("file");
    files.push_back(e.field("file"));
  }
  // The order is part of the check: enrolment writes its file before the report is written.
  EXPECT_EQ(files, (std::vector<std::string>{voicelock::voiceprint_path(data_).string(),
                                             (data_ / "calibration.json").string()}));
}

TEST_F(CalibrationCommands, NoDataDirectoryRefusesToStart) {
  shell_->data_available = false;
  // Kept to show that a refused start neither replaces the current flag nor raises it, so a
  // recording in progress would go on.
  const auto old_flag = shell_->cancel_state().flag;
  auto reply = start(Json::object());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "No data directory for this user");
  // The path is resolved before the thread starter is called, so no body was queued.
  EXPECT_TRUE(pending_.empty());
  EXPECT_EQ(shell_->cancel_state().flag, old_flag);
  EXPECT_FALSE(old_flag->load());
  EXPECT_FALSE(load_calibration_report(*shell_));
}

TEST_F(CalibrationCommands, LoadingTheStoredReport) {
  EXPECT_FALSE(load_calibration_report(*shell_)) << "no file yet";
  fs::create_directories(data_);
  // JSON that breaks off after a key, as an interrupted plain write could leave it.
  std::ofstream(data_ / "calibration.json") << "{\"device_name\": ";
  EXPECT_FALSE(load_calibration_report(*shell_)) << "torn file";

  // A report with a non-finite measurement is written with null and must
  // still load.
  calibration::CalibrationReport report;
  report.device_name = "Yeti";
  report.date = "12";
  // Infinity has no JSON form, so it is stored as null and comes back as NaN. The value changes,
  // but the report stays loadable.
  report.signal.snr_db = std::numeric_limits<float>::infinity();
  ASSERT_TRUE(write_calibration_report(data_ / "calibration.json", report));
  const auto loaded = load_calibration_report(*shell_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->device_name, "Yeti");
  EXPECT_TRUE(std::isnan(loaded->signal.snr_db));
}

// Something planted as calibration.json that is no file (a folder, a FIFO)
// is no report, at once and with one warning: a FIFO without a writer does
// not hold the reader.
TEST_F(CalibrationCommands, AStoredReportThatIsNoFileIsNoReport) {
  const fs::path path = data_ / "calibration.json";
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "FIFO" : "folder");
    // Clears what the previous turn planted, since a folder and a FIFO cannot share the path.
    fs::remove_all(data_);
    // For the folder case calibration.json itself becomes a directory; for the FIFO case only its
    // parent is made, and mkfifo adds the entry.
    fs::create_directories(fifo ? data_ : path);
    if (fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    // Declared inside the loop so that each turn counts its own entries and the expected number
    // stays one.
    const log::ScopedCapture logs;
    EXPECT_FALSE(load_calibration_report(*shell_));
    const auto entries = logs.sink().entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, log::Level::Warn);
    EXPECT_EQ(entries[0].message, "Calibration file unreadable, no calibration");
    EXPECT_EQ(entries[0].field("error"), "cannot read " + path.string() + ": not a regular file");
  }
}

// The report is no secret: its file follows the user's umask.
TEST_F(CalibrationCommands, TheStoredReportFollowsTheUmask) {
  const fs::path path = data_ / "calibration.json";
  // The expected mode is 0666 without the umask bits: 022 gives 0644, 077 gives 0600 and 002 gives
  // 0664. The file from the turn before is replaced by a new one, so its mode does not linger.
  for (const auto& [umask, mode] : {std::pair<mode_t, unsigned>{022, 0644}, {077, 0600}, {002, 0664}}) {
    // The umask belongs to the whole process, so the old one is put back right after the write,
    // before an assertion can leave the test.
    const mode_t saved = ::umask(umask);
    const Status written = write_calibration_report(path, calibration::CalibrationReport{});
    ::umask(saved);
    ASSERT_TRUE(written) << written.error().chain();
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Masks off the file type bits that stat reports together with the permissions.
    EXPECT_EQ(info.st_mode & 07777, mode) << "umask " << std::oct << umask;
  }
}

TEST(EmitCalibrationProgress, CompactSortedWidened) {
  struct Recorder final : ShellServices {
    CancelState& cancel_state() override { return cancel; }
    Expected<fs::path> data_directory() override { return fs::path("/tmp"); }
    Status emit(std::string_view event, std::string payload) override {
      sent.emplace_back(event, std::move(payload));
      return {};
    }
    // Emitting progress does not touch the engine, so the body is never called.
    void with_engine(const std::function<void(CalibrationEngine&)>&) override {}
    CancelState cancel;
    std::vector<std::pair<std::string, std::string>> sent;
  } app;
  ASSERT_TRUE(emit_calibration_progress(
      app, Json{{"type", "x"}, {"b", {{"z", 0.08f}, {"a", std::nanf("")}}}, {"a", 3}}));
  ASSERT_EQ(app.sent.size(), 1u);
  EXPECT_EQ(app.sent[0].first, "calibration-progress");
  // Keys come out sorted at both levels although they were given in another order. The float 0.08f
  // shows its exact widened value instead of 0.08, and NaN becomes null.
  EXPECT_EQ(app.sent[0].second, R"({"a":3,"b":{"a":null,"z":0.07999999821186066},"type":"x"})");
}

}  // namespace
}  // namespace orvena::app
