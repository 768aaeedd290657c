// The command table's bodies as the page reaches them through the dispatcher:
// the engine, system-microphone and test-take commands on simulated devices,
// and the account and Voice Lock commands against a fake web service.
#include <gtest/gtest.h>

#include "app/account/testing/fake_service.h"
#include "app/account/testing/recording_reports.h"
#include "app/account/web_service_reports.h"
#include "app/commands/command_table.h"
#include "app/commands/engine_commands.h"
#include "app/commands/testing/shell_fixture.h"
#include "app/lifecycle.h"
#include "app/shell_seams.h"
#include "app/system_mic/system_mic.h"
#include "app/tests/caller.h"
#include "app/tests/shell_fixture.h"

namespace orvena::app {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::Caller;
using testing::FakeService;
using testing::ScriptedReply;
using testing::ShellFixture;

// These flags belong to the process, not to a shell, so a value left by one test would be read by
// the next. The two atomics need no lock, while the remembered input name is reached under its own
// mutex.
void reset_process_flags() {
  ENGINE_ACTIVE.store(false);
  SYSTEM_MIC_ENABLED.store(false);
  std::lock_guard lock(PREVIOUS_DEFAULT_INPUT.mutex);
  PREVIOUS_DEFAULT_INPUT.name.reset();
}

// The shell in memory on the standard simulated devices, with the account
// state the setup hook registers, and a dispatcher over the command table.
class WiredCommands : public ::testing::Test {
 protected:
  // The members below are built before SetUp runs, so the flags are cleared after the shell exists
  // and before the test body sends its first command.
  void SetUp() override { reset_process_flags(); }
  // SystemMicrophoneAndTestTakeCommands starts the engine and sends no stop, so the engine is
  // stopped here before the shell goes away.
  void TearDown() override {
    {
      // The inner block releases the engine's mutex before reset_process_flags takes another one,
      // so the two are not held together.
      std::lock_guard lock(shell_.engine->mutex);
      shell_.engine->engine.stop();
    }
    reset_process_flags();
  }

  // Reads the engine's own flag under its mutex. ENGINE_ACTIVE is a separate process flag, which
  // is why the tests check both after a start and a stop.
  bool running() {
    std::lock_guard lock(shell_.engine->mutex);
    return shell_.engine->engine.running->load();
  }
  // Sends one command as the page would. The text of the answer is JSON when the command succeeds
  // ("null" when it has nothing to return) and the bare message when it fails.
  Answer call(const Dispatcher& dispatcher, std::string name, Json args = Json::object()) {
    return Caller(dispatcher).call(shell_.app, std::move(name), std::move(args));
  }
  // The speaker model stays empty, and tests that need no web service leave the second argument at
  // its default.
  static CommandServices services(std::shared_ptr<Reports> reports, WebService service = {}) {
    return {.reports = std::move(reports), .service = std::move(service), .speaker_model = {}};
  }

  // Members are built in the order they are declared: the simulated devices come first, then the
  // shell, then the account state, whose initializer uses the shell's folder and application. Keep
  // that order.
  std::shared_ptr<testing::sim::SimulatedSystem> system_ = testing::install_devices(testing::standard_devices());
  ShellFixture shell_{testing::delay_denoisers()};
  // The same object is registered with the application and kept here, so a test can change the
  // stored account that the commands then read.
  std::shared_ptr<AccountState> account_ = [this] {
    auto account = std::make_shared<AccountState>(shell_.config_dir(), std::nullopt);
    (void)shell_.app->state().manage(std::string(kAccountState), account);
    return account;
  }();
};

// One engine is taken through idle, running, a change of input and a stop. Each step relies on the
// state the one before left, so the calls cannot be reordered.
TEST_F(WiredCommands, EngineCommandsReachTheEngine) {
  const auto reports = std::make_shared<RecordingReports>();
  const Dispatcher dispatcher(command_table(services(reports)));

  // Before a start every figure is zero, so the whole text can be compared, including the order of
  // its members.
  EXPECT_EQ(call(dispatcher, "get_metrics").text,
            R"({"input_level_rms":0.0,"output_level_rms":0.0,"latency_us":0,"cpu_percent":0.0,"dropped_frames":0,)"
            R"("estimated_latency_ms":0.0,"output_underruns":0,"input_overruns":0,"latency_trims":0,"drift_ppm":0.0,)"
            R"("input_sample_rate":0,"output_sample_rate":0})");
  EXPECT_EQ(call(dispatcher, "list_input_devices").text, R"([{"name":"Built-in Microphone"},{"name":"USB Mic"}])");
  EXPECT_EQ(call(dispatcher, "list_virtual_input_devices").text, "[]");

  // Everything below needs a running engine, so a failed start ends the test here and shows the
  // engine's text.
  const Answer started = call(dispatcher, "start_engine");
  ASSERT_TRUE(started.ok) << started.text;
  EXPECT_EQ(started.text, "null");
  EXPECT_TRUE(running());
  EXPECT_TRUE(ENGINE_ACTIVE.load());

  // The ordered parser keeps the members as they stand in the text; the library's plain type would
  // sort them by name and hide a changed order. The figures of a running engine vary, so only the
  // names and the input rate are compared.
  const auto metrics = nlohmann::ordered_json::parse(call(dispatcher, "get_metrics").text);
  std::vector<std::string> members;
  for (const auto& [key, value] : metrics.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"input_level_rms", "output_level_rms", "latency_us", "cpu_percent",
                                               "dropped_frames", "estimated_latency_ms", "output_underruns",
                                               "input_overruns", "latency_trims", "drift_ppm", "input_sample_rate",
                                               "output_sample_rate"}));
  EXPECT_EQ(metrics["input_sample_rate"], 48000);

  // A refused value answers with a plain message, without JSON quotes. Neither this refusal nor
  // the two changes after it may stop the engine, which running() confirms below.
  const Answer refused = call(dispatcher, "set_strength", {{"strength", "Auto"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "Invalid strength");
  EXPECT_EQ(call(dispatcher, "set_strength", {{"strength", "low"}}).text, "null");
  EXPECT_EQ(call(dispatcher, "select_input_device", {{"name", "USB Mic"}}).text, "null");
  EXPECT_TRUE(running());
  EXPECT_EQ(shell_.engine->engine.input_name, "USB Mic");

  EXPECT_EQ(call(dispatcher, "stop_engine").text, "null");
  EXPECT_FALSE(running());
  EXPECT_FALSE(ENGINE_ACTIVE.load());
  // The count is asserted first because the next lines index the first entry. Exactly one call
  // also means that the refusal and the change of device reported none of their own.
  ASSERT_EQ(reports->calls().size(), 1u) << "the stop hands the call to the reports";
  EXPECT_TRUE(reports->calls()[0].call_start);
  // The report carries the figures of the finished call: 48000 here, against the 0 that the idle
  // engine gave at the top of the test.
  EXPECT_EQ(reports->calls()[0].metrics.input_sample_rate, 48000u);
}

// "enabled" is the user's setting and "active" tells whether it is in effect. The pair goes from
// false/false to true/false when set, to true/true once the engine starts, and back to false/false
// when switched off.
TEST_F(WiredCommands, SystemMicrophoneAndTestTakeCommands) {
  const Dispatcher dispatcher(command_table(services(std::make_shared<RecordingReports>())));
  EXPECT_EQ(call(dispatcher, "system_mic_status").text, R"({"supported":true,"enabled":false,"active":false})");
  EXPECT_EQ(call(dispatcher, "system_mic_set", {{"enabled", true}}).text,
            R"({"supported":true,"enabled":true,"active":false})");
  // The setting is written at once, with the engine still stopped. The start-up test further down
  // loads this same text.
  EXPECT_EQ(testing::read_file(shell_.config_dir() / "system_mic.json"), R"({"enabled":true})");
  ASSERT_TRUE(call(dispatcher, "start_engine").ok);
  EXPECT_EQ(testing::default_input_name(), "ORVENA Microphone");
  EXPECT_EQ(call(dispatcher, "system_mic_status").text, R"({"supported":true,"enabled":true,"active":true})");
  // Switching off while the engine runs gives the default input back immediately, without waiting
  // for a stop.
  EXPECT_EQ(call(dispatcher, "system_mic_set", {{"enabled", false}}).text,
            R"({"supported":true,"enabled":false,"active":false})");
  EXPECT_EQ(testing::default_input_name(), testing::kBuiltInMic);

  EXPECT_EQ(call(dispatcher, "test_has_recording").text, "false");
  for (const char* play : {"test_play_original", "test_play_cleaned"}) {
    const Answer answer = call(dispatcher, play);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "No recording available");
  }
  // A negative duration has to fail without leaving a take behind. The message is not compared,
  // only the refusal and the recording state after it.
  const Answer negative =
      call(dispatcher, "test_record", {{"deviceName", ""}, {"durationSecs", -1}, {"strength", "auto"}});
  EXPECT_FALSE(negative.ok);
  EXPECT_EQ(call(dispatcher, "test_has_recording").text, "false");
}

// A failed start is answered with the engine's text and reported to the
// service with the signed-in user's token, from the process's one report
// sender.
TEST_F(WiredCommands, AFailedStartIsReportedToTheService) {
  // Replaces the devices the fixture installed with a set that has no loopback, which makes the
  // start below fail for want of the virtual microphone.
  system_ = testing::install_devices(testing::standard_devices(/*loopback=*/false));
  FakeService fake;
  fake.server->on("/api/errors", ScriptedReply{.status = 204});
  {
    // The account is put in place directly instead of through a login, so the error report is the
    // only request the fake service should receive. The mutex guards the stored account.
    std::lock_guard lock(account_->stored_mutex);
    account_->stored = StoredAccount{"t0k", "user@example.com"};
  }
  // Declared after the fake service and before the dispatcher, so it is destroyed after the
  // dispatcher whose reports use its poster, and while the service still exists.
  testing::JoinedPosts posts;
  const Dispatcher dispatcher(
      command_table(services(std::make_shared<WebServiceReports>(fake.service, posts.poster()), fake.service)));
  const Answer started = call(dispatcher, "start_engine");
  EXPECT_FALSE(started.ok);
  EXPECT_EQ(started.text, "Micro virtuel non installé. Installez-le depuis ORVENA.");
  EXPECT_FALSE(ENGINE_ACTIVE.load());
  // The report may arrive after the command's answer, so the test waits for it before looking at
  // the request.
  const auto requests = fake.wait_for_requests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/errors");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer t0k");
  // The service gets the same message the page was given, with the command's name as the context.
  EXPECT_EQ(requests[0].body, R"({"app_version":"0.3.4","os":"linux","context":"start_engine",)"
                              R"("message":"Micro virtuel non installé. Installez-le depuis ORVENA."})");
}

// Follows one account from signed out to signed in and out again, then tries Voice Lock without a
// model. The order matters: the referral is asked once before the login and once after it.
TEST_F(WiredCommands, AccountAndVoiceLockCommands) {
  FakeService fake;
  fake.server->on("/api/login", ScriptedReply{.status = 200, .body = R"({"token":"t0k","profile":{"email":"a@b.c"}})"});
  fake.server->on("/api/referral", ScriptedReply{.status = 200, .body = R"({"code":"ABC","link":"https://x/r/ABC","referred":2})"});
  fake.server->on("/api/logout", ScriptedReply{.status = 204});
  const Dispatcher dispatcher(command_table(services(std::make_shared<RecordingReports>(), fake.service)));

  EXPECT_EQ(call(dispatcher, "account_status").text, R"({"logged_in":false,"email":null})");
  // The service would answer this path with 200, so the refusal comes from the missing sign-in.
  EXPECT_EQ(call(dispatcher, "account_referral").text, "connectez-vous pour inviter un ami");
  // The address is typed in capitals, and the answer shows the lower-case form that the service's
  // profile carries.
  EXPECT_EQ(call(dispatcher, "account_login", {{"email", "A@B.C"}, {"password", "pw"}}).text,
            R"({"logged_in":true,"email":"a@b.c"})");
  EXPECT_EQ(call(dispatcher, "account_status").text, R"({"logged_in":true,"email":"a@b.c"})");
  // The stored account includes a sign-in token, so only the file's owner may read or write it.
  EXPECT_EQ(testing::file_mode(shell_.config_dir() / "account.json"), 0600);
  EXPECT_EQ(call(dispatcher, "account_referral").text, R"({"code":"ABC","link":"https://x/r/ABC","referred":2})");
  EXPECT_EQ(call(dispatcher, "account_logout").text, R"({"logged_in":false,"email":null})");
  // Logging out removes the file itself, so no stored account is left for a later start.
  EXPECT_FALSE(fs::exists(shell_.config_dir() / "account.json"));
  const Answer unscripted = call(dispatcher, "account_register", {{"email", "a@b.c"}, {"password", "pw"}});
  EXPECT_EQ(unscripted.text, "erreur serveur");  // no script for /api/register: 404

  EXPECT_EQ(call(dispatcher, "voicelock_status").text,
            R"({"model_present":false,"enrolled":false,"enabled":false,"similarity":0.0,"model_downloadable":false})");
  // Switching on needs the model; switching off succeeds without one.
  EXPECT_EQ(call(dispatcher, "voicelock_set_enabled", {{"enabled", true}}).text, "Modèle vocal non installé.");
  EXPECT_EQ(call(dispatcher, "voicelock_set_enabled", {{"enabled", false}}).text, "null");
  // The service has no model to give: the download fails without storing anything.
  const Answer download = call(dispatcher, "voicelock_download_model");
  EXPECT_FALSE(download.ok);
  EXPECT_FALSE(fs::exists(shell_.data_dir() / "models" / "speaker_resnet34.onnx"));
}

// What start-up and exit take from the modules: the saved system-microphone
// setting, and the default microphone given back when the program ends.
TEST_F(WiredCommands, SetupReadsTheMicrophoneSettingAndExitGivesTheMicrophoneBack) {
  // The test calls the start-up and exit functions directly, in the place of the program's own
  // life cycle.
  const ShellSeams seams = shell_seams();
  testing::write_file(shell_.config_dir() / "system_mic.json", R"({"enabled":true})");
  seams.load_system_mic_setting(*shell_.app);
  EXPECT_TRUE(SYSTEM_MIC_ENABLED.load());
  // The flag is still true from the first load and the file is still there, so this shows that a
  // load without a configuration folder sets the flag to false instead of leaving it alone.
  shell_.app->config_dir_available = false;
  seams.load_system_mic_setting(*shell_.app);
  EXPECT_FALSE(SYSTEM_MIC_ENABLED.load());
  // The setting has to be on again before the start below, or the engine would not take over the
  // default input.
  shell_.app->config_dir_available = true;
  seams.load_system_mic_setting(*shell_.app);

  const Dispatcher dispatcher(command_table(services(std::make_shared<RecordingReports>())));
  ASSERT_TRUE(call(dispatcher, "start_engine").ok);
  EXPECT_EQ(testing::default_input_name(), "ORVENA Microphone");
  // The engine is still running when the exit event arrives: the default must come back through
  // the hook alone, without a stop_engine first.
  on_run_event(*shell_.app, desktop::RunEvent::Exit, ExitHooks{.restore_default_mic = seams.restore_default_mic});
  EXPECT_EQ(testing::default_input_name(), testing::kBuiltInMic);
}

}  // namespace
}  // namespace orvena::app
