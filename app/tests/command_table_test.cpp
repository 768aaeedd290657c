/*
 * Pins the command catalogue the page relies on and the way the dispatcher treats a call: match
 * the name, check arguments and states, run the body, answer. Calls go through Caller, which waits
 * for the reply, against the application that ShellFixture supplies. The later tests run real
 * bodies for the last calibration, the virtual driver and the start and cancel of a calibration,
 * and check the progress events. Error texts and JSON are compared as whole strings, so a changed
 * word or member order fails here.
 */
#include "app/commands/command_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "app/account/account_state.h"
#include "app/account/testing/recording_reports.h"
#include "app/commands/calibration_report_file.h"
#include "app/tests/caller.h"
#include "app/tests/shell_fixture.h"
#include "app/tray_state.h"
#include "engine/calibration/report_json.h"

namespace orvena::app {
namespace {

using desktop::Call;
using desktop::Reply;
using testing::Answer;
using testing::Caller;
using testing::ShellFixture;

// Command services that reach nothing: reports kept in memory, and a service
// address the client refuses before any connection.
CommandServices offline_services() {
  return {.reports = std::make_shared<RecordingReports>(), .service = {}, .speaker_model = {}};
}

// The catalogue as the page knows it: name, where the body runs, the
// argument keys with their types, the managed states.
struct Expected35 {
  const char* name;
  CommandMode mode;
  // Compared in order, so swapping two arguments of a command fails the test.
  std::vector<std::pair<std::string, ArgType>> args;
  // A set, so the order in which a command declares its states does not matter.
  std::set<std::string> states;
};

TEST(CommandTable, HoldsTheWholeCatalogue) {
  using enum CommandMode;
  using enum ArgType;
  // Argument keys are spelled as the page sends them, in camel case ("durationSecs"), and the
  // dispatcher tests below show that another spelling counts as a missing key.
  const std::vector<Expected35> catalogue = {
      {"start_engine", Async, {}, {"state", "account"}},
      {"stop_engine", Async, {}, {"state", "account"}},
      {"select_input_device", Async, {{"name", String}}, {"state"}},
      {"set_enabled", Sync, {{"enabled", Bool}}, {"state"}},
      {"set_strength", Sync, {{"strength", String}}, {"state"}},
      {"get_metrics", Sync, {}, {"state"}},
      {"list_input_devices", Sync, {}, {}},
      {"list_output_devices", Sync, {}, {}},
      {"list_virtual_input_devices", Sync, {}, {}},
      {"start_receive", Async, {{"inputDevice", String}}, {"state"}},
      {"stop_receive", Sync, {}, {"state"}},
      {"system_mic_status", Sync, {}, {}},
      {"system_mic_set", Sync, {{"enabled", Bool}}, {"state"}},
      {"test_record", Async, {{"deviceName", String}, {"durationSecs", Number}, {"strength", String}},
       {"state", "recordingState"}},
      {"test_play_original", Async, {}, {"recordingState"}},
      {"test_play_cleaned", Async, {}, {"recordingState"}},
      {"test_has_recording", Sync, {}, {"recordingState"}},
      {"install_virtual_driver", Async, {}, {}},
      {"virtual_driver_status", Sync, {}, {}},
      {"install_update", Async, {}, {}},
      {"autostart_get", Sync, {}, {}},
      {"autostart_set", Sync, {{"enabled", Bool}}, {}},
      {"account_status", Sync, {}, {"account"}},
      {"account_login", Async, {{"email", String}, {"password", String}}, {"account"}},
      {"account_register", Async, {{"email", String}, {"password", String}, {"referral", OptionalString}},
       {"account"}},
      {"account_logout", Async, {}, {"account"}},
      {"account_referral", Async, {}, {"account"}},
      {"voicelock_status", Sync, {}, {"state"}},
      {"voicelock_set_enabled", Sync, {{"enabled", Bool}}, {"state"}},
      {"voicelock_download_model", Async, {}, {"state"}},
      {"start_calibration", Sync, {{"deviceName", OptionalString}}, {"cancelState", "state"}},
      {"cancel_calibration", Sync, {}, {"cancelState"}},
      {"get_last_calibration", Sync, {}, {}},
      {"tray_set_state", Sync, {{"on", Bool}}, {}},
      {"started_minimized", Sync, {}, {}},
  };
  const Dispatcher dispatcher(command_table(offline_services()));
  // The rows above have 35 different names. The size check together with a lookup of each row
  // means that a command added to the table fails here until it gets a row of its own.
  ASSERT_EQ(dispatcher.commands().size(), 35u);
  int async = 0;
  for (const Expected35& expected : catalogue) {
    const CommandSpec* spec = dispatcher.find(expected.name);
    ASSERT_NE(spec, nullptr) << expected.name;
    EXPECT_EQ(spec->mode, expected.mode) << expected.name;
    std::vector<std::pair<std::string, ArgType>> args;
    for (const ArgSpec& arg : spec->args) args.emplace_back(arg.key, arg.type);
    EXPECT_EQ(args, expected.args) << expected.name;
    EXPECT_EQ(std::set<std::string>(spec->states.begin(), spec->states.end()), expected.states) << expected.name;
    // A command could match its row in everything else and still have nothing to run.
    EXPECT_TRUE(spec->body) << expected.name << " has no body";
    if (spec->mode == Async) ++async;
  }
  // Counted from the table's own specs. Moving a command between Sync and Async means changing its
  // row and this number.
  EXPECT_EQ(async, 14);
}

TEST(Dispatcher, MatchesNamesByteForByte) {
  ShellFixture shell;
  const Dispatcher dispatcher(command_table(offline_services()));
  Caller caller(dispatcher);
  // Other case, a space at either end, a hyphen for the underscore, a trailing newline and the
  // empty name: each is one step away from a real name and none may be trimmed or folded into it.
  for (const char* name : {"Started_minimized", "STARTED_MINIMIZED", "started_minimized ", " started_minimized",
                           "started-minimized", "started_minimized\n", ""}) {
    // The form of call() that returns a bool is used because the other one expects the call to be
    // handled.
    Answer answer;
    EXPECT_FALSE(caller.call(shell.app, name, Json::object(), answer)) << '"' << name << '"';
    // For an unknown name the return value is the only sign: the reply must stay unused, so that
    // the caller is free to answer the call itself.
    EXPECT_FALSE(answer.answered) << name;
  }
  // The exact name still works on the same dispatcher, so the refusals above come from the
  // spelling alone.
  EXPECT_EQ(caller.call(shell.app, "started_minimized").text, "false");
}

TEST(Dispatcher, RefusesBadArgumentsBeforeTheBody) {
  ShellFixture shell;
  // A plain int is enough although some of these commands are Async: Caller waits for each answer
  // before the next call is made.
  int runs = 0;
  std::vector<CommandSpec> table = command_table(offline_services());
  // Each body is replaced by a counter while names, arguments and states stay the real ones. The
  // count then shows whether a call got past the checks, and no device or service is touched.
  for (CommandSpec& spec : table) {
    spec.body = [&runs](CommandContext&) -> Expected<std::string> {
      ++runs;
      return std::string("null");
    };
  }
  const Dispatcher dispatcher(std::move(table));
  Caller caller(dispatcher);
  // A required key must be present with its exact spelling and type: "Name" does not stand for
  // "name", nor 1 for true. An optional string may be absent or null, but a value of another type
  // is still refused. A number may be whole or fractional. Arguments sent as an array have no
  // keys, so the first required one is reported missing.
  const struct {
    const char* command;
    Json args;
    const char* error;  // empty: accepted
  } cases[] = {
      {"set_strength", {{"strength", 2}}, "invalid args `strength` for command `set_strength`: expected a string, got a number"},
      {"set_strength", {{"strength", "LOW"}}, ""},  // the body decides what a name means
      {"select_input_device", Json::object(),
       "invalid args `name` for command `select_input_device`: command select_input_device missing required key name"},
      {"select_input_device", {{"Name", "Mic"}},
       "invalid args `name` for command `select_input_device`: command select_input_device missing required key name"},
      {"test_record", {{"deviceName", ""}, {"durationSecs", 10}, {"strength", "auto"}}, ""},
      {"test_record", {{"deviceName", ""}, {"durationSecs", 2.5}, {"strength", "auto"}}, ""},
      {"test_record", {{"deviceName", ""}, {"durationSecs", "10"}, {"strength", "auto"}},
       "invalid args `durationSecs` for command `test_record`: expected a number, got a string"},
      {"test_record", {{"device_name", ""}, {"durationSecs", 1}, {"strength", "auto"}},
       "invalid args `deviceName` for command `test_record`: command test_record missing required key deviceName"},
      {"tray_set_state", {{"on", "true"}}, "invalid args `on` for command `tray_set_state`: expected a boolean, got a string"},
      {"tray_set_state", {{"on", 1}}, "invalid args `on` for command `tray_set_state`: expected a boolean, got a number"},
      {"account_register", {{"email", "a@b.c"}, {"password", "x"}, {"referral", nullptr}}, ""},
      {"account_register", {{"email", "a@b.c"}, {"password", "x"}}, ""},
      {"account_register", {{"email", "a@b.c"}, {"password", "x"}, {"referral", 7}},
       "invalid args `referral` for command `account_register`: expected a string or null, got a number"},
      {"start_calibration", Json::object(), ""},
      {"start_calibration", {{"deviceName", nullptr}}, ""},
      {"start_calibration", {{"deviceName", false}},
       "invalid args `deviceName` for command `start_calibration`: expected a string or null, got a boolean"},
      {"set_enabled", Json::array({true}),
       "invalid args `enabled` for command `set_enabled`: command set_enabled missing required key enabled"},
  };
  (void)shell.app->state().manage(std::string(kAccountState), std::make_shared<AccountState>(shell.config_dir(), std::nullopt));
  // account_register needs the "account" state, which the fixture does not register. Without the
  // line above, its accepted cases would be refused for the missing state instead of reaching the
  // body.
  for (const auto& c : cases) {
    // Taken anew for each case, so that one wrong count does not make the cases after it fail too.
    const int before = runs;
    const Answer answer = caller.call(shell.app, c.command, c.args);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(answer.ok) << c.command << " " << c.args << ": " << answer.text;
      EXPECT_EQ(runs, before + 1) << c.command;
    } else {
      // A refusal must leave the count where it was: the body may not run first and have its
      // result replaced by the error.
      EXPECT_FALSE(answer.ok) << c.command << " " << c.args;
      EXPECT_EQ(answer.text, c.error);
      EXPECT_EQ(runs, before) << c.command << " ran its body";
    }
  }
}

TEST(Dispatcher, AStateNotYetManagedRefusesTheCall) {
  ShellFixture shell;  // no "account": the setup hook registers it
  const Dispatcher dispatcher(command_table(offline_services()));
  Caller caller(dispatcher);
  // A call that comes before the state is registered gets an error naming the state and the
  // command, so the page is not left waiting for an answer.
  const Answer answer = caller.call(shell.app, "account_status");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "state not managed for field `account` on command `account_status`");
}

TEST(Dispatcher, AnswersOnceWhateverTheBodyDoes) {
  ShellFixture shell;
  std::atomic<int> deliveries{0};
  // Each entry gives name, mode, arguments, states and body in that order. One body throws in a
  // Sync command, the other in a task; both exceptions must become an error answer holding the
  // command's name and the exception's text.
  const Dispatcher dispatcher({
      {"throws", CommandMode::Sync, {}, {}, [](CommandContext&) -> Expected<std::string> { throw std::runtime_error("boom"); }},
      {"async_throws", CommandMode::Async, {}, {},
       [](CommandContext&) -> Expected<std::string> { throw std::runtime_error("late boom"); }},
  });
  Caller caller(dispatcher);
  EXPECT_EQ(caller.call(shell.app, "throws").text, "command throws failed: boom");
  EXPECT_EQ(caller.call(shell.app, "async_throws").text, "command async_throws failed: late boom");

  // No answer at all: the body asked for none (a restart is under way).
  Reply reply([&](bool, std::string) { deliveries++; });
  // Tells a body that ran and stayed silent from one that never ran, since neither delivers an
  // answer.
  std::atomic<bool> ran{false};
  // The body still returns "null", but leave_unanswered() must keep that result from being
  // delivered.
  const Dispatcher marker({{"restarts", CommandMode::Sync, {}, {}, [&](CommandContext& context) -> Expected<std::string> {
                             context.leave_unanswered();
                             ran = true;
                             return std::string("null");
                           }}});
  // Called directly and not through Caller, which would wait its full 60 s for an answer that does
  // not come. The command is Sync, so the body has run when handle() returns and the checks below
  // need no wait. The call counts as handled all the same.
  EXPECT_TRUE(marker.handle(shell.app, Call{"restarts", Json::object(), reply}));
  EXPECT_TRUE(ran);
  EXPECT_EQ(deliveries.load(), 0);
}

// The values are picked to show how numbers are written. 0.08f, 120.3f and 141.7f have no exact
// binary form, so shortest and widened output differ; -20.5f is exact and looks the same in both;
// the NaN has to come out as null. Members not set here appear in the expected texts with their
// defaults, so changing a default changes those texts.
engine::calibration::CalibrationReport sample_report() {
  engine::calibration::CalibrationReport report;
  report.device_name = "Studio Mic";
  report.date = "1765880000";
  report.score = 81;
  report.hardware_score = 70;
  report.environment_score = 64;
  report.speech_score = 90;
  report.recommendations = {"Rapprochez-vous du micro."};
  report.pipeline_config.agc_target_rms = 0.08f;
  report.signal.rms_db = -20.5f;
  report.signal.snr_db = std::numeric_limits<float>::quiet_NaN();
  report.signal.clipping_count = 3;
  report.environment.reverb_ms = 120.3f;
  report.environment.distance = engine::calibration::Distance::Medium;
  report.speech.fundamental_freq_hz = 141.7f;
  return report;
}

TEST(GetLastCalibration, NullUntilAValidReportThenTheRecordForm) {
  ShellFixture shell;
  const Dispatcher dispatcher(command_table(offline_services()));
  Caller caller(dispatcher);
  const auto path = shell.data_dir() / "calibration.json";

  EXPECT_EQ(caller.call(shell.app, "get_last_calibration").text, "null");  // no file
  // Cut off after the first key, as a write that stopped halfway would leave it.
  shell.write(path, "{\"device_name\":");
  EXPECT_EQ(caller.call(shell.app, "get_last_calibration").text, "null");  // damaged
  std::filesystem::remove(path);
  // A folder in the file's place cannot be read as a file even by root, whom file permissions
  // would not stop.
  std::filesystem::create_directories(path);
  EXPECT_EQ(caller.call(shell.app, "get_last_calibration").text, "null");  // unreadable
  std::filesystem::remove(path);

  // Written by the program's own writer and read back by the command, so the text below covers the
  // round trip, the NaN included.
  ASSERT_TRUE(write_calibration_report(path, sample_report()));
  const Answer answer = caller.call(shell.app, "get_last_calibration");
  ASSERT_TRUE(answer.ok);
  // Declared member order, floats shortest, the non-finite one null.
  EXPECT_EQ(answer.text,
            R"({"device_name":"Studio Mic","date":"1765880000","score":81,"hardware_score":70,"environment_score":64,)"
            R"("speech_score":90,"recommendations":["Rapprochez-vous du micro."],)"
            R"("pipeline_config":{"denoise_strength":"High","agc_target_rms":0.08,"agc_max_gain":10.0,"highpass_cutoff":80.0,"limiter_threshold":0.95},)"
            R"("signal":{"rms_db":-20.5,"peak_db":0.0,"lufs_approx":0.0,"noise_floor_db":0.0,"snr_db":null,"dynamic_range_db":0.0,"clipping_count":3,"clipping_pct":0.0,"headroom_db":0.0},)"
            R"("environment":{"background_noise_db":0.0,"reverb_ms":120.3,"distance":"Medium"},)"
            R"("speech":{"speaking_level_db":0.0,"speaking_consistency_db":0.0,"voice_energy_db":0.0,"spectrum_low":0.0,"spectrum_mid":0.0,"spectrum_high":0.0,"fundamental_freq_hz":141.7}})");

  // The report is still on disk; only the lookup of the data folder fails. That too is answered
  // with null and not with an error.
  shell.app->data_dir_available = false;
  EXPECT_EQ(caller.call(shell.app, "get_last_calibration").text, "null");
}

// "virtual_driver_status" never fails: without the program's folder nothing
// is carried, and the install answers so itself.
TEST(VirtualDriverCommands, WithoutTheProgramsFolderNothingIsCarried) {
  ShellFixture shell;
  shell.app->program_path_available = false;
  const Dispatcher dispatcher(command_table(offline_services()));
  Caller caller(dispatcher);
  const Answer status = caller.call(shell.app, "virtual_driver_status");
  ASSERT_TRUE(status.ok) << status.text;
  const Json reply = parse_json_value(status.text);
  EXPECT_EQ(reply.at("can_install"), false);
  // at() throws when the key is absent, so "upgrade" must be present and null, not left out.
  EXPECT_EQ(reply.at("upgrade"), nullptr);
  const Answer install = caller.call(shell.app, "install_virtual_driver");
  EXPECT_FALSE(install.ok);
  EXPECT_EQ(install.text, "Micro virtuel absent de l'application.");
  // A failed install must not go on to restart the application.
  EXPECT_FALSE(shell.app->restarted);
}

// The same report has two text forms. The event sorts its members and widens floats to double, so
// 0.08f is sent as 0.07999999821186066, while get_last_calibration keeps the declared order and
// writes 0.08. Code that compares the two as text would see them differ.
TEST(EmitCalibrationProgress, TheGenericFormThroughTheApplication) {
  ShellFixture shell;
  DesktopShell desktop(shell.app);
  ASSERT_TRUE(emit_calibration_progress(
      desktop, Json{{"type", "done"}, {"report", engine::calibration::report_to_event_json(sample_report())}}));
  ASSERT_TRUE(emit_calibration_progress(desktop, Json{{"type", "recording"}, {"elapsed", 0.5}, {"total", 15.0}}));
  const auto events = shell.app->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "calibration-progress");
  // Members sorted at every level, floats widened to double.
  EXPECT_EQ(events[0].payload_json,
            R"({"report":{"date":"1765880000","device_name":"Studio Mic",)"
            R"("environment":{"background_noise_db":0.0,"distance":"Medium","reverb_ms":120.30000305175781},)"
            R"("environment_score":64,"hardware_score":70,)"
            R"("pipeline_config":{"agc_max_gain":10.0,"agc_target_rms":0.07999999821186066,"denoise_strength":"High","highpass_cutoff":80.0,"limiter_threshold":0.949999988079071},)"
            R"("recommendations":["Rapprochez-vous du micro."],"score":81,)"
            R"("signal":{"clipping_count":3,"clipping_pct":0.0,"dynamic_range_db":0.0,"headroom_db":0.0,"lufs_approx":0.0,"noise_floor_db":0.0,"peak_db":0.0,"rms_db":-20.5,"snr_db":null},)"
            R"("speech":{"fundamental_freq_hz":141.6999969482422,"speaking_consistency_db":0.0,"speaking_level_db":0.0,"spectrum_high":0.0,"spectrum_low":0.0,"spectrum_mid":0.0,"voice_energy_db":0.0},)"
            R"("speech_score":90},"type":"done"})");
  // A whole number held as a double keeps its decimal: 15.0, not 15.
  EXPECT_EQ(events[1].payload_json, R"({"elapsed":0.5,"total":15.0,"type":"recording"})");

  // When the application cannot deliver the event, the caller learns it from the return value.
  shell.app->emit_fails = true;
  EXPECT_FALSE(emit_calibration_progress(desktop, Json{{"type", "analyzing"}}));
}

TEST(CalibrationCommands, StartReplacesTheFlagAndCancelRaisesIt) {
  ShellFixture shell;
  const Dispatcher dispatcher(command_table(offline_services()));
  Caller caller(dispatcher);
  // Keeps the old flag alive after the start replaces it. That lets the test see it raised, and
  // its address cannot be reused, so comparing the two pointers below is meaningful.
  const auto first = shell.cancel->flag;

  // The data folder has to be found before the flag is touched. A refused start leaves the current
  // flag in place and unraised, so a calibration already running would not be cancelled by it.
  shell.app->data_dir_available = false;
  Answer refused = caller.call(shell.app, "start_calibration", {{"deviceName", "Studio Mic"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "No home directory for this user");
  EXPECT_EQ(shell.cancel->flag, first);
  EXPECT_FALSE(first->load());

  shell.app->data_dir_available = true;
  // No capture device exists in this test: the run ends with an error event
  // (or "cancelled", when the cancel below comes first).
  EXPECT_EQ(caller.call(shell.app, "start_calibration", {{"deviceName", "Studio Mic"}}).text, "null");
  // Each accepted start brings a flag of its own and raises the one before. An earlier run
  // therefore stops, while the new run begins with a flag that nobody has raised.
  const auto second = shell.cancel->flag;
  EXPECT_NE(second, first);
  EXPECT_TRUE(first->load());
  EXPECT_EQ(caller.call(shell.app, "cancel_calibration").text, "null");
  // Cancel acts on the flag now in place, the second one, and does not put another in its stead.
  EXPECT_TRUE(second->load());
  const auto events = shell.app->wait_for_events(1);
  ASSERT_FALSE(events.empty());
  // Only the last event is looked at, and either ending is accepted, because the cancel races with
  // the failure to open a device.
  const Json last = Json::parse(events.back().payload_json);
  EXPECT_TRUE(last["type"] == "error" || last["type"] == "cancelled") << last;
  // The run's thread holds the application (and through it the engine) until
  // it returns; let it go before the next test watches the log.
  for (int i = 0; i < 60000 && shell.app.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The loop above gives the run's thread about 60 s, in steps of 1 ms. A count still above 1
  // means something else is holding the application.
  EXPECT_EQ(shell.app.use_count(), 1);
}

}  // namespace
}  // namespace orvena::app
