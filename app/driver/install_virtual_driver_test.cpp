/*
 * Checks the install command at two levels. A fake runner with prepared outcomes covers the
 * mapping to replies, log records and the delayed restart. The real installer program, started on
 * temporary folders, covers what ends up on disk: whole replacement, refusal, links and odd paths.
 * Most real runs check both that the program started and what exit status it gave, because a
 * failed install still yields an outcome. Restart and sleep are passed in as callables, so the
 * tests neither restart anything nor wait the real delay.
 */
#include "app/driver/install_virtual_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>

#include "app/driver/driver_bundle.h"
#include "app/driver/driver_test_support.h"
#include "common/log.h"
#include "platform/audioserver/audio_server.h"
#include "platform/coreaudio/host_time.h"

namespace orvena::app::driver {
namespace {

using testing::make_bundle;
using testing::plist_with_version;
using testing::read_file;
using testing::TemporaryFolder;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Stands in for the installer: it starts nothing and installs nothing, gives the same prepared
// result on each run, and keeps the paths it was handed so a test can check whether and with what
// it was called.
class FakeRunner final : public InstallScriptRunner {
 public:
  explicit FakeRunner(Expected<ScriptOutcome> result) : result_(std::move(result)) {}
  Expected<ScriptOutcome> run(const fs::path& bundle) override {
    bundles.push_back(bundle);
    return result_;
  }
  std::vector<fs::path> bundles;

 private:
  Expected<ScriptOutcome> result_;
};

// Fixed answers for the device lookups, so that the status does not depend on the machine's audio
// devices and can be compared as exact JSON.
LoopbackDevices orvena_devices() {
  return {.find_virtual_cable = [] { return std::optional<std::string>("ORVENA Output"); },
          .virtual_mic_for = [](const std::string&) { return std::string("ORVENA Microphone"); }};
}

// Counts restarts and the delays asked for, from the restart threads.
struct RestartProbe {
  // Guards the two fields below: the callbacks write them on the detached thread while the test
  // reads them on its own.
  std::mutex mutex;
  int restarts = 0;
  std::vector<std::chrono::nanoseconds> delays;
};

// Keeps only the records of the driver's own target, so that messages logged by other parts during
// a capture cannot upset the comparisons.
std::vector<log::CaptureSink::Entry> driver_records(const log::ScopedCapture& capture) {
  std::vector<log::CaptureSink::Entry> records;
  for (auto& entry : capture.sink().entries()) {
    if (entry.target == "orvena::driver") records.push_back(entry);
  }
  return records;
}

// Each case feeds one outcome through the command and compares the reply and the driver's log
// records. A runner that fails to start passes its error through unlogged, whereas a non-zero exit
// other than 3 is logged as well as answered.
TEST(InstallVirtualDriverTest, MapsTheScriptsOutcomeToTheReplyAndTheLog) {
  TemporaryFolder resources;
  TemporaryFolder plug_ins;
  make_bundle(resources.path() / "resources/ORVENAMicrophone.driver", plist_with_version("<string>1.0.0</string>"));
  const DriverLocations locations{.resource_dir = resources.path(), .plug_in_folder = plug_ins.path()};
  struct Case {
    const char* name;
    Expected<ScriptOutcome> outcome;
    const char* error;  // nullptr: the status comes back
    std::vector<std::pair<log::Level, std::string>> records;
  };
  // Replies are trimmed and records are not: "  cp: /x: Permission denied\n" loses its two leading
  // blanks and its newline only in the reply. 137 is 128 + 9, a program killed by signal 9; with
  // no error output, the reply ends right after its prefix.
  const std::vector<Case> cases = {
      {"cancelled", ScriptOutcome{kInstallCancelledStatus, "", "orvena-driver-installer: User canceled.\n"},
       "Installation annulée.", {}},
      // Only the exit status says "cancelled": error output names paths, which may hold anything.
      {"failed under a path holding -128", ScriptOutcome{1, "", "cannot create /home/x/HAL-128: Not a directory\n"},
       "Installation impossible : cannot create /home/x/HAL-128: Not a directory",
       {{log::Level::Error, "Virtual mic install failed: cannot create /home/x/HAL-128: Not a directory\n"}}},
      {"copy failed", ScriptOutcome{1, "", "  cp: /x: Permission denied\n"},
       "Installation impossible : cp: /x: Permission denied",
       {{log::Level::Error, "Virtual mic install failed:   cp: /x: Permission denied\n"}}},
      {"error output not UTF-8", ScriptOutcome{1, "", "bad \xff byte"}, "Installation impossible : bad \uFFFD byte",
       {{log::Level::Error, "Virtual mic install failed: bad \uFFFD byte"}}},
      {"killed without output", ScriptOutcome{137, "", ""}, "Installation impossible : ",
       {{log::Level::Error, "Virtual mic install failed: "}}},
      {"runner did not start", Error("No such file or directory"), "No such file or directory", {}},
      {"success, outputs ignored", ScriptOutcome{0, "-128", "-128 warning"}, nullptr,
       {{log::Level::Info, "Virtual mic installed, restarting app"}}},
  };
  // Shared ownership, because the restart thread is detached: its callbacks hold their own
  // references and stay valid even if the test body has returned.
  auto probe = std::make_shared<RestartProbe>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so that the records compared below come from this case alone.
    log::ScopedCapture capture;
    FakeRunner runner(c.outcome);
    auto installed = install_virtual_driver(
        locations, orvena_devices(), runner,
        [probe] {
          std::lock_guard lock(probe->mutex);
          ++probe->restarts;
        },
        [probe](std::chrono::nanoseconds delay) {
          std::lock_guard lock(probe->mutex);
          probe->delays.push_back(delay);
        });
    // The runner is called exactly once in each case, with the bundle found below the resource
    // folder.
    ASSERT_EQ(runner.bundles, std::vector<fs::path>{resources.path() / "resources/ORVENAMicrophone.driver"});
    if (c.error != nullptr) {
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error().message(), c.error);
    } else {
      ASSERT_TRUE(installed) << installed.error().chain();
      // The upgrade stays "install" after a success because the fake runner copies nothing: the
      // plug-in folder is still empty when the status is computed.
      EXPECT_EQ(driver_status_json(*installed).dump(),
                R"({"device":"ORVENA Output","can_install":true,"mic_name":"ORVENA Microphone","upgrade":"install"})");
    }
    std::vector<std::pair<log::Level, std::string>> records;
    for (const auto& entry : driver_records(capture)) records.emplace_back(entry.level, entry.message);
    EXPECT_EQ(records, c.records);
  }
  // Only the success scheduled a restart (the failures start no thread at all).
  for (;;) {
    // The lock lives for one turn of the loop, which leaves the restart thread a chance to take
    // the mutex between two looks.
    std::lock_guard lock(probe->mutex);
    if (probe->restarts > 0) break;
  }
  std::lock_guard lock(probe->mutex);
  EXPECT_EQ(probe->restarts, 1);
}

// With no bundle found, the command must stop before the runner is called and before a restart is
// scheduled.
TEST(InstallVirtualDriverTest, WithoutACarriedCopyNothingRuns) {
  TemporaryFolder resources;
  TemporaryFolder plug_ins;
  // The folder made with the final false is not accepted as a carried bundle, although it lies at
  // the expected path.
  make_bundle(resources.path() / "resources/ORVENAMicrophone.driver", plist_with_version("<string>1</string>"), false);
  // An empty outcome has exit status 0, so a runner called by mistake would turn this into a
  // success and fail the assertions below.
  FakeRunner runner(ScriptOutcome{});
  // The sleep is left at its default, a real one, which is not reached because no thread starts.
  auto installed = install_virtual_driver({.resource_dir = resources.path(), .plug_in_folder = plug_ins.path()},
                                          orvena_devices(), runner, [] { FAIL() << "restarted"; });
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(), "Micro virtuel absent de l'application.");
  EXPECT_TRUE(runner.bundles.empty());
}

// The reply is computed and returned before the restart, which waits 1.5 s
// on its own thread: the fake sleep holds the thread until the test has the
// reply in hand.
TEST(InstallVirtualDriverTest, RestartsOnlyAfterTheReplyAndTheDelay) {
  TemporaryFolder resources;
  TemporaryFolder plug_ins;
  make_bundle(resources.path() / "resources/ORVENAMicrophone.driver", plist_with_version("<string>1</string>"));
  FakeRunner runner(ScriptOutcome{0, "", ""});
  // The promises are shared with the callbacks, since the detached thread may still be returning
  // from set_value when the test body ends.
  auto release = std::make_shared<std::promise<void>>();
  auto asked = std::make_shared<std::promise<std::chrono::nanoseconds>>();
  auto restarted = std::make_shared<std::promise<void>>();
  // A shared_future can be copied and a plain future cannot; the sleep callback captures it and
  // must be copyable to fit in a std::function.
  std::shared_future<void> released = release->get_future().share();

  auto installed = install_virtual_driver(
      {.resource_dir = resources.path(), .plug_in_folder = plug_ins.path()}, orvena_devices(), runner,
      [restarted] { restarted->set_value(); },
      [asked, released](std::chrono::nanoseconds delay) {
        asked->set_value(delay);
        released.wait();
      });
  ASSERT_TRUE(installed);
  std::future<void> restart_done = restarted->get_future();
  // get() blocks until the thread has called the sleep, so the next check cannot run too early.
  // The delay is 1 s + 500,000,000 ns = 1500 ms.
  EXPECT_EQ(asked->get_future().get(), std::chrono::milliseconds(1500));
  // The thread is inside its sleep: no restart yet, whatever the scheduling.
  EXPECT_EQ(restart_done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Lets the fake sleep return; the get() after it then waits for the restart to happen, so the
  // order is shown without timing.
  release->set_value();
  restart_done.get();
}

// A program that is not there is an error of the runner itself, not an outcome with an exit
// status, and its message is the system's text with nothing added. The bundle argument does not
// matter here, as nothing starts to read it.
TEST(InstallerProgramRunnerTest, AProgramThatCannotStartGivesTheSystemsText) {
  TemporaryFolder folder;
  InstallerProgramRunner runner(folder.path() / "no-such-installer", folder.path());
  auto outcome = runner.run(folder.path());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "No such file or directory");
}

// Sets ORVENA_INSTALL_ASKPASS for the installer programs started meanwhile.
class ScopedAskpass {
 public:
  // The variable belongs to the whole process and the installer sees it through its environment.
  // The last argument, 1, overwrites a value already set.
  explicit ScopedAskpass(const char* program) { ::setenv("ORVENA_INSTALL_ASKPASS", program, 1); }
  // Removes the variable instead of bringing back an earlier value, so two of these must not be
  // nested: the inner one would end the outer one's setting too.
  ~ScopedAskpass() { ::unsetenv("ORVENA_INSTALL_ASKPASS"); }
};

// Takes one plug-in folder through a first install, a replacement and a failed copy. The order
// matters: the last step relies on version 2.0 being left in place by the one before.
TEST(InstallerProgramTest, ReplacesTheInstalledBundleWholeOrNotAtAll) {
  TemporaryFolder folder;
  const fs::path carried = folder.path() / "carried/ORVENAMicrophone.driver";
  make_bundle(carried, plist_with_version("<string>2.0</string>"));
  const fs::path plug_ins = folder.path() / "Plug-Ins/HAL";
  const fs::path installed = plug_ins / "ORVENAMicrophone.driver";
  // This test names no confirmation program, so the installer goes straight to the copy unless the
  // surrounding environment sets one.
  InstallerProgramRunner runner(ORVENA_DRIVER_INSTALLER, plug_ins);
  // The installer stages its copy in a hidden folder beside the target. directory_iterator lists
  // hidden names too, so a staging folder left behind would show up here.
  auto only_the_bundle = [&] {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(plug_ins)) entries.push_back(entry.path().filename());
    EXPECT_EQ(entries, std::vector<fs::path>{"ORVENAMicrophone.driver"});
  };

  // A fresh install creates the folders.
  auto fresh = runner.run(carried);
  // This only says that the program started; whether it installed the bundle is told by the exit
  // status on the next line.
  ASSERT_TRUE(fresh) << fresh.error().chain();
  EXPECT_EQ(fresh->exit_status, 0) << fresh->standard_error;
  // With no bundle to exchange with, the installer's RENAME_EXCHANGE gives ENOENT and a plain
  // rename puts the copy in place.
  EXPECT_EQ(read_bundle_version(installed), "2.0");
  only_the_bundle();

  // An older copy with a file of its own is replaced whole.
  fs::remove_all(installed);
  make_bundle(installed, plist_with_version("<string>1.0</string>"));
  // A file the carried bundle does not have. Copying over the old folder would keep it; swapping
  // the whole folder drops it.
  std::ofstream(installed / "Contents/stale") << "old";
  auto replaced = runner.run(carried);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->exit_status, 0) << replaced->standard_error;
  EXPECT_EQ(read_bundle_version(installed), "2.0");
  EXPECT_FALSE(fs::exists(installed / "Contents/stale"));
  // Shows that the plug-in's executable came along, not just the plist the version is read from.
  EXPECT_EQ(read_file(installed / "Contents/MacOS/ORVENAMicrophone"), "plug-in");
  only_the_bundle();

  // A copy that cannot be made leaves the installed bundle as it was.
  auto missing = runner.run(folder.path() / "nowhere/ORVENAMicrophone.driver");
  // The installer did start, so there is an outcome; the missing bundle shows only in its exit
  // status and error output.
  ASSERT_TRUE(missing);
  // The bundle path is resolved before anything is staged, so this failure comes before the
  // plug-in folder is touched.
  EXPECT_EQ(missing->exit_status, 1);
  EXPECT_THAT(missing->standard_error, HasSubstr("cannot read the bundle"));
  EXPECT_EQ(read_bundle_version(installed), "2.0");
  only_the_bundle();
}

// Follows a refusal through the whole chain: the confirmation program's non-zero exit becomes the
// installer's status 3, which the command turns into its cancelled message. The same install is
// then confirmed and must succeed.
TEST(InstallerProgramTest, ARefusedConfirmationIsACancelledInstall) {
  TemporaryFolder folder;
  make_bundle(folder.path() / "resources/ORVENAMicrophone.driver", plist_with_version("<string>2.0</string>"));
  const DriverLocations locations{.resource_dir = folder.path(), .plug_in_folder = folder.path() / "HAL"};
  InstallerProgramRunner runner(ORVENA_DRIVER_INSTALLER, locations.plug_in_folder);
  {
    // /bin/false ignores the prompt and exits with 1, which the installer takes as a no. The block
    // ends this setting before the next one is made.
    ScopedAskpass refuse("/bin/false");
    auto cancelled = install_virtual_driver(locations, orvena_devices(), runner, [] {}, [](auto) {});
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message(), "Installation annulée.");
    // The question comes before the install creates folders, so a refusal leaves no trace on disk.
    EXPECT_FALSE(fs::exists(locations.plug_in_folder));
  }
  ScopedAskpass confirm("/bin/true");
  // Calls the runner directly, as only the installer's side matters here; no restart thread is
  // started.
  auto confirmed = runner.run(folder.path() / "resources/ORVENAMicrophone.driver");
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(confirmed->exit_status, 0) << confirmed->standard_error;
  EXPECT_EQ(read_bundle_version(locations.plug_in_folder / "ORVENAMicrophone.driver"), "2.0");
}

// A confirmed install that fails is a failure, whatever text its error
// output holds: here a plug-in folder whose path holds "-128".
TEST(InstallerProgramTest, AFailureUnderAPathHoldingTheCancelNumberIsAFailure) {
  TemporaryFolder folder;
  make_bundle(folder.path() / "resources/ORVENAMicrophone.driver", plist_with_version("<string>2.0</string>"));
  // With a plain file in the middle of the path, the HAL folder below it cannot be created, and
  // the system's error text then names the path with -128 in it.
  std::ofstream(folder.path() / "HAL-128") << "a file, not a folder";
  const DriverLocations locations{.resource_dir = folder.path(), .plug_in_folder = folder.path() / "HAL-128/HAL"};
  InstallerProgramRunner runner(ORVENA_DRIVER_INSTALLER, locations.plug_in_folder);
  ScopedAskpass confirm("/bin/true");
  const log::ScopedCapture capture;
  auto failed = install_virtual_driver(locations, orvena_devices(), runner, [] {}, [](auto) {});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("Installation impossible : "));
  EXPECT_THAT(failed.error().message(), HasSubstr("HAL-128"));
  // The single record also tells a failure from a refusal, which logs nothing.
  EXPECT_EQ(driver_records(capture).size(), 1u);
}

// Links inside the bundle are installed as links while they lead to
// something in it; a bundle with a link that leads out (even through
// another of its links) is refused whole and the installed copy stays.
TEST(InstallerProgramTest, LinksThatLeaveTheBundleAreRefused) {
  // For "../Info.plist" in Contents/MacOS the depth goes 2, 1, 2 and stays inside; for "../../.."
  // in Contents it goes 1, 0, -1 and is refused. "top/../x" passes that count (1, 2, 1, 2), but
  // top leads to the bundle's top and ".." then leaves it, so only resolving the link finds it
  // out.
  const struct {
    const char* name;
    std::vector<std::pair<const char*, const char*>> links;  // path in the bundle, target
    bool installs;
  } cases[] = {
      {"inside: a folder", {{"Contents/Current", "MacOS"}}, true},
      {"inside: up and down again", {{"Contents/MacOS/plist", "../Info.plist"}}, true},
      {"absolute, outside", {{"Contents/escape", "/etc"}}, false},
      {"absolute, into the carried copy", {{"Contents/self", "@bundle/Contents"}}, false},
      {"relative, above the top", {{"Contents/escape", "../../.."}}, false},
      {"through another link", {{"Contents/top", ".."}, {"Contents/escape", "top/../x"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryFolder folder;
    const fs::path carried = folder.path() / "carried/ORVENAMicrophone.driver";
    make_bundle(carried, plist_with_version("<string>2.0</string>"));
    for (const auto& [where, target] : c.links) {
      std::string text = target;
      // The temporary path is known only at run time, so the table holds a marker of 7 characters:
      // "@bundle/Contents" becomes the carried bundle's path followed by "/Contents".
      if (text.starts_with("@bundle")) text = carried.string() + text.substr(7);
      // The target need not exist: create_symlink stores the text as it is, which the case ending
      // in "x" relies on.
      fs::create_symlink(text, carried / where);
    }
    const fs::path plug_ins = folder.path() / "HAL";
    const fs::path installed = plug_ins / "ORVENAMicrophone.driver";
    // An older bundle is put in place first, so that the version read afterwards tells a
    // replacement (2.0) from a refusal (1.0).
    make_bundle(installed, plist_with_version("<string>1.0</string>"));
    InstallerProgramRunner runner(ORVENA_DRIVER_INSTALLER, plug_ins);
    auto outcome = runner.run(carried);
    ASSERT_TRUE(outcome);
    if (c.installs) {
      EXPECT_EQ(outcome->exit_status, 0) << outcome->standard_error;
      EXPECT_EQ(read_bundle_version(installed), "2.0");
      // Compares the link's own text: it must be copied unchanged, neither resolved nor replaced
      // by the file it leads to.
      for (const auto& [where, target] : c.links) EXPECT_EQ(fs::read_symlink(installed / where), target);
    } else {
      EXPECT_EQ(outcome->exit_status, 1);
      EXPECT_THAT(outcome->standard_error, HasSubstr("leads outside the bundle"));
      EXPECT_EQ(read_bundle_version(installed), "1.0");
      // The links are checked on the staged copy, so a refusal comes after the copy was made; this
      // listing shows that it was removed again.
      std::vector<fs::path> entries;
      for (const auto& entry : fs::directory_iterator(plug_ins)) entries.push_back(entry.path().filename());
      EXPECT_EQ(entries, std::vector<fs::path>{"ORVENAMicrophone.driver"});
    }
  }
}

// The carried bundle's own path may be a link: the folder it leads to is installed.
TEST(InstallerProgramTest, ABundlePathThatIsALinkInstallsWhatItLeadsTo) {
  TemporaryFolder folder;
  const fs::path built = folder.path() / "build/ORVENAMicrophone.driver";
  make_bundle(built, plist_with_version("<string>4.0</string>"));
  fs::create_directories(folder.path() / "resources");
  // Only the last part of the path is a link, as when the resources point at a build's output.
  fs::create_directory_symlink(built, folder.path() / "resources/ORVENAMicrophone.driver");
  InstallerProgramRunner runner(ORVENA_DRIVER_INSTALLER, folder.path() / "HAL");
  auto outcome = runner.run(folder.path() / "resources/ORVENAMicrophone.driver");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->exit_status, 0) << outcome->standard_error;
  const fs::path installed = folder.path() / "HAL/ORVENAMicrophone.driver";
  // The installer resolves the bundle's own path before copying. Since links are copied as links,
  // the installed name might otherwise lead back to the build folder.
  EXPECT_FALSE(fs::is_symlink(installed));
  EXPECT_EQ(read_bundle_version(installed), "4.0");
}

// Paths reach the installer as arguments of their own: quotes, blanks,
// dollars and semicolons in them run nothing and change nothing.
TEST(InstallerProgramTest, PathsTravelAsArgumentsWhateverTheyHold) {
  TemporaryFolder folder;
  // Holds both kinds of quotes, two forms of command substitution and a command separator. Each
  // touch has a file name of its own, so a leftover file would tell which piece was run.
  const fs::path resources = folder.path() / "Res 'q' \"d\" $(touch pwned) ; touch pwned2 `touch pwned3`";
  const fs::path plug_ins = folder.path() / "HAL $(touch pwned4) & touch pwned5";
  make_bundle(resources / "resources/ORVENAMicrophone.driver", plist_with_version("<string>3.0</string>"));
  InstallerProgramRunner runner(ORVENA_DRIVER_INSTALLER, plug_ins);
  // Goes through the whole command rather than the runner alone, so the lookup of the bundle and
  // the status meet the same odd paths.
  auto installed = install_virtual_driver({.resource_dir = resources, .plug_in_folder = plug_ins}, orvena_devices(),
                                          runner, [] {}, [](auto) {});
  ASSERT_TRUE(installed) << installed.error().chain();
  EXPECT_EQ(read_bundle_version(plug_ins / "ORVENAMicrophone.driver"), "3.0");
  std::vector<fs::path> top;
  for (const auto& entry : fs::directory_iterator(folder.path())) top.push_back(entry.path());
  // A directory is listed in no fixed order; once sorted, the "HAL" path comes before the "Res"
  // one, as in the expected list.
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<fs::path>{plug_ins, resources}));
  // These names are relative, so this looks in the test's working folder, where a shell started
  // from here would create them.
  for (const char* name : {"pwned", "pwned2", "pwned3", "pwned4", "pwned5"}) EXPECT_FALSE(fs::exists(name));
}

// The build's own resource copy, installed by the installer program, is a
// driver the audio server loads: both devices appear, and the status then
// offers nothing.
TEST(InstallerProgramTest, TheCarriedDriverInstallsAndLoads) {
  TemporaryFolder plug_ins;
  // The bundle is the one the build produced, not one from make_bundle, since it has to be loaded
  // for real; only the plug-in folder is temporary.
  const DriverLocations locations{.resource_dir = ORVENA_APP_RESOURCE_DIR, .plug_in_folder = plug_ins.path()};
  ASSERT_TRUE(resource_driver_path(locations.resource_dir)) << "the build places the bundle among the resources";
  InstallerProgramRunner runner(ORVENA_DRIVER_INSTALLER, locations.plug_in_folder);
  auto installed = install_virtual_driver(locations, orvena_devices(), runner, [] {}, [](auto) {});
  ASSERT_TRUE(installed) << installed.error().chain();
  // The status is computed afresh from the folder: with the carried driver now in place, no
  // upgrade is left to offer, unlike the "install" seen with the fake runner.
  EXPECT_EQ(driver_status(locations, orvena_devices()).upgrade, std::nullopt);

  // The clock is one shared instance; it is switched to stepped before the server, itself in
  // stepped mode, starts.
  coreaudio::HostClock::instance().use_stepped(std::chrono::seconds(1));
  auto server = audioserver::AudioServer::start(
      {.plug_in_folder = locations.plug_in_folder, .mode = audioserver::ClockDomain::Mode::Stepped});
  ASSERT_TRUE(server) << server.error().chain();
  // Checked before the devices, so that a bundle that fails to load is reported as such and not
  // just as a missing device.
  EXPECT_TRUE((*server)->load_errors().empty());
  EXPECT_TRUE((*server)->find_device("ORVENA Output"));
  EXPECT_TRUE((*server)->find_device("ORVENA Microphone"));
}

}  // namespace
}  // namespace orvena::app::driver
