/*
 * Runs setup_app on the in-memory application of ShellFixture and checks what start-up leaves
 * behind: status item, supervisor thread, window requests, managed account, Voice Lock and log.
 * The files a case needs are written under the fixture's folders before the call, since start-up
 * reads them. The hooks from recording_hooks note each call in a SetupRun, which the test compares
 * afterwards. The update check arrives from another thread, so its count is waited for first.
 */
#include "app/setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/account/account_state.h"
#include "app/tests/shell_fixture.h"
#include "app/tray_state.h"
#include "common/log.h"
#include "engine/voicelock/voiceprint.h"

namespace orvena::app {
namespace {

using testing::ShellFixture;

// What the hooks recorded in one start. They hold a reference to it, so it has to outlive them;
// only update_checks is shared by pointer.
struct SetupRun {
  std::vector<std::string> threads;
  std::vector<std::string> fatal;
  int supervisor_runs = 0;
  // The check runs on the application's runtime, possibly after the test
  // has moved on: its count lives as long as the check needs it.
  std::shared_ptr<std::atomic<int>> update_checks = std::make_shared<std::atomic<int>>(0);
  int system_mic_reads = 0;
};

// Hooks that record what setup_app starts; threads run their body inline.
SetupHooks recording_hooks(SetupRun& run) {
  SetupHooks hooks;
  hooks.run_supervisor = [&run](std::shared_ptr<desktop::AppHandle>) { ++run.supervisor_runs; };
  // Copies the shared pointer instead of capturing run, so a check that comes after the test has
  // destroyed its SetupRun still counts into live memory.
  hooks.check_for_update = [checks = run.update_checks](std::shared_ptr<desktop::AppHandle>) { ++*checks; };
  hooks.load_system_mic_setting = [&run](desktop::AppHandle&) { ++run.system_mic_reads; };
  // The body has finished when this returns, so what it records needs neither a lock nor a wait.
  hooks.start_thread = [&run](std::string name, std::function<void()> body) -> Status {
    run.threads.push_back(name);
    body();
    return {};
  };
  hooks.on_fatal = [&run](std::string_view message, const Error& error) {
    run.fatal.push_back(std::string(message) + ": " + error.message());
  };
  return hooks;
}

std::shared_ptr<AccountState> account_of(ShellFixture& shell) {
  return shell.app->state().get<AccountState>(kAccountState);
}

// A small print that enrols when stored: 16 values of 0.25 give a squared length of 16 × 0.0625 =
// 1.
std::string voiceprint_json() {
  voicelock::Voiceprint print;
  print.embedding = std::vector<float>(16, 0.25f);
  print.segments = 3;
  print.self_similarity_mean = 0.8f;
  print.self_similarity_std = 0.05f;
  return print.to_json();
}

// Returns at the first check or after 30 seconds and reports nothing itself: after a timeout it is
// the caller's comparison with 1 that fails.
void wait_for_update_check(const SetupRun& run) {
  // The check runs on the runtime's workers; the bound only stops a broken
  // run from hanging.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (run.update_checks->load() == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(SetupApp, CleanStart) {
  ShellFixture shell;
  auto main = shell.app->add_window();
  SetupRun run;
  const log::ScopedCapture logs;
  ASSERT_TRUE(setup_app(shell.app, recording_hooks(run)));

  EXPECT_NE(shell.app->tray("main"), nullptr);
  EXPECT_EQ(run.threads, std::vector<std::string>{"orvena-supervisor"});
  EXPECT_EQ(run.supervisor_runs, 1);
  EXPECT_EQ(main->requests(), (std::vector<std::string>{"show", "unminimize", "focus"}));
  wait_for_update_check(run);
  EXPECT_EQ(run.update_checks->load(), 1);
  EXPECT_EQ(run.system_mic_reads, 1);
  ASSERT_NE(account_of(shell), nullptr);
  EXPECT_FALSE(account_of(shell)->stored.has_value());
  EXPECT_EQ(account_of(shell)->config_dir, shell.config_dir());
  EXPECT_FALSE(shell.engine->engine.voice_lock->model_present());
  EXPECT_FALSE(shell.engine->engine.voice_lock->enrolled());
  // Looks at every level, not only warnings: a clean start logs nothing under the target "orvena",
  // while other targets may log.
  for (const auto& entry : logs.sink().entries()) EXPECT_NE(entry.target, "orvena") << entry.message;
  EXPECT_TRUE(run.fatal.empty());
}

TEST(SetupApp, MinimizedSetsUpEverythingButTheWindow) {
  ShellFixture shell;
  auto main = shell.app->add_window();
  SetupRun run;
  SetupHooks hooks = recording_hooks(run);
  hooks.started_minimized = true;
  ASSERT_TRUE(setup_app(shell.app, hooks));
  EXPECT_TRUE(main->requests().empty());
  EXPECT_NE(shell.app->tray("main"), nullptr);
  EXPECT_EQ(run.supervisor_runs, 1);
  EXPECT_NE(account_of(shell), nullptr);
  wait_for_update_check(run);
  EXPECT_EQ(run.update_checks->load(), 1);
}

// An account counts as signed in only when the whole file is one JSON object with token and email
// both strings. Key order, surrounding white space and an extra key such as plan do no harm. In
// the other cases setup_app still succeeds and only leaves stored empty.
TEST(SetupApp, ReadsTheStoredAccountStrictly) {
  const struct {
    const char* text;
    bool signed_in;
  } cases[] = {
      {R"({"token":"t0k","email":"a@b.c"})", true},
      {" \t\r\n{\"email\":\"a@b.c\",\"token\":\"t0k\",\"plan\":\"pro\"}\n ", true},
      {R"({"token":"t0k"})", false},
      {R"({"token":"t0k","email":42})", false},
      {R"({"token":null,"email":"a@b.c"})", false},
      {R"({"token":"t0k","email":"a@b.c"} x)", false},
      {R"([{"token":"t0k","email":"a@b.c"}])", false},
      {"\xef\xbb\xbf{\"token\":\"t0k\",\"email\":\"a@b.c\"}", false},  // a byte-order mark is not white space
      {"{\"token\":\"t\xff\",\"email\":\"a@b.c\"}", false},            // not UTF-8
      {"", false},
  };
  for (const auto& c : cases) {
    ShellFixture shell;
    shell.write(shell.config_dir() / "account.json", c.text);
    SetupRun run;
    ASSERT_TRUE(setup_app(shell.app, recording_hooks(run)));
    const auto account = account_of(shell);
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(account->stored.has_value(), c.signed_in) << c.text;
    if (c.signed_in) {
      EXPECT_EQ(account->stored->token, "t0k");
      EXPECT_EQ(account->stored->email, "a@b.c");
    }
  }
}

// Model and voiceprint are independent: a damaged model costs one warning, yet the voiceprint
// beside it still enrols. An absent model logs no warning; one that is there but can't be loaded,
// be it text or a folder, does.
TEST(SetupApp, VoiceLockModelAndVoiceprint) {
  const struct {
    const char* name;
    bool damaged_model;
    bool model_is_folder;
    bool voiceprint;
    std::size_t warnings;
    bool enrolled;
  } cases[] = {
      {"voiceprint, no model", false, false, true, 0, true},
      {"damaged model, voiceprint", true, false, true, 1, true},
      {"folder as model", false, true, false, 1, false},
      {"nothing", false, false, false, 0, false},
  };
  for (const auto& c : cases) {
    ShellFixture shell;
    const auto model = shell.data_dir() / "models/speaker_resnet34.onnx";
    if (c.damaged_model) shell.write(model, "not an onnx model");
    if (c.model_is_folder) std::filesystem::create_directories(model);
    if (c.voiceprint) shell.write(shell.data_dir() / "voiceprint.json", voiceprint_json());
    SetupRun run;
    const log::ScopedCapture logs;
    ASSERT_TRUE(setup_app(shell.app, recording_hooks(run)));
    // Setting a print logs its own INFO line; the hook's only line is the warning.
    std::vector<log::CaptureSink::Entry> entries;
    for (const auto& entry : logs.sink().entries()) {
      if (entry.level >= log::Level::Warn) entries.push_back(entry);
    }
    ASSERT_EQ(entries.size(), c.warnings) << c.name;
    for (const auto& entry : entries) {
      EXPECT_EQ(entry.level, log::Level::Warn);
      EXPECT_EQ(entry.target, "orvena");
      // rfind with position 0 can match only at the start, so this is a prefix test; the size
      // check after it demands that a reason follows.
      EXPECT_EQ(entry.message.rfind("Voice Lock model load failed: ", 0), 0u) << entry.message;
      EXPECT_GT(entry.message.size(), std::string("Voice Lock model load failed: ").size());
    }
    EXPECT_FALSE(shell.engine->engine.voice_lock->model_present()) << c.name;
    EXPECT_EQ(shell.engine->engine.voice_lock->enrolled(), c.enrolled) << c.name;
  }
}

// Something planted as voiceprint.json that is no file (a folder, a FIFO)
// neither stops nor holds up the start: the Voice Lock is not enrolled, and
// one warning says why.
TEST(SetupApp, AVoiceprintThatIsNoFileIsNoVoiceprint) {
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "FIFO" : "folder");
    ShellFixture shell;
    const auto path = shell.data_dir() / "voiceprint.json";
    // mkfifo fails on a name that exists, so for the FIFO only the parent folder is made, while in
    // the other case the path itself becomes a folder.
    std::filesystem::create_directories(fifo ? shell.data_dir() : path);
    if (fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    SetupRun run;
    const log::ScopedCapture logs;
    // Opening a FIFO for reading normally blocks until a writer opens it, and none does here: a
    // start that simply opened the path would hang in this call.
    ASSERT_TRUE(setup_app(shell.app, recording_hooks(run)));
    EXPECT_FALSE(shell.engine->engine.voice_lock->enrolled());
    EXPECT_TRUE(run.fatal.empty());
    std::vector<std::string> warnings;
    for (const auto& entry : logs.sink().entries()) {
      if (entry.level >= log::Level::Warn) warnings.push_back(entry.message);
    }
    EXPECT_EQ(warnings, std::vector<std::string>{"Voiceprint file unreadable, Voice Lock not enrolled"});
  }
}

// The failures fall at different points of the start, and what is left behind shows the order:
// without a status item there is neither a thread nor an account state, so both come after it.
TEST(SetupApp, FailuresOnTheWay) {
  {  // no status item: the hook's error, nothing after it started
    ShellFixture shell;
    shell.app->recording_trays().fail_create = true;
    SetupRun run;
    EXPECT_FALSE(setup_app(shell.app, recording_hooks(run)));
    EXPECT_TRUE(run.threads.empty());
    EXPECT_EQ(shell.app->state().get<AccountState>(kAccountState), nullptr);
  }
  {  // no supervisor thread: fatal, the status item stays
    ShellFixture shell;
    SetupRun run;
    SetupHooks hooks = recording_hooks(run);
    // Replaces the recording hook, so the body is dropped unrun. on_fatal still records, joining
    // step and cause into the one string expected below.
    hooks.start_thread = [](std::string, std::function<void()>) -> Status { return Error("Resource temporarily unavailable"); };
    EXPECT_FALSE(setup_app(shell.app, hooks));
    EXPECT_EQ(run.fatal, std::vector<std::string>{"spawn supervisor: Resource temporarily unavailable"});
    EXPECT_NE(shell.app->tray("main"), nullptr);
  }
  {  // no configuration directory: fatal
    ShellFixture shell;
    shell.app->config_dir_available = false;
    SetupRun run;
    EXPECT_FALSE(setup_app(shell.app, recording_hooks(run)));
    EXPECT_EQ(run.fatal, std::vector<std::string>{"no app config dir: No home directory for this user"});
  }
}

}  // namespace
}  // namespace orvena::app
