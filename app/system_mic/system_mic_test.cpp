/*
 * Exercises the default-input switch, its restore, the crash file and the stored setting against
 * simulated audio devices. Table rows go through install, arrange, switch and restore, and the
 * results are read from three places: the system default input, the remembered slot and the log
 * lines of one target. The setting, the slot and the injected device refusal are process-wide, so
 * a row has to reset the globals first, then install its devices, and only then arrange its
 * faults. The folder tests work in temporary directories and remove them at the end.
 */
#include "app/system_mic/system_mic.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "app/commands/testing/shell_fixture.h"
#include "common/log.h"
#include "platform/coreaudio/device_provider.h"

namespace orvena::app {
namespace {

namespace fs = std::filesystem;
using namespace app::testing;

constexpr const char* kVirtualMic = "ORVENA Microphone";

// Copies the slot under its mutex without emptying it, unlike a restore, so a test can look
// between two steps. An empty string and no value are different answers: the first still makes a
// restore act, the second makes it return at once.
std::optional<std::string> remembered() {
  std::lock_guard lock(PREVIOUS_DEFAULT_INPUT.mutex);
  return PREVIOUS_DEFAULT_INPUT.name;
}

// Goes through the same engine call as the code under test, so it fails while default changes are
// refused. The assertion leaves only this helper: the test is marked failed but carries on.
void user_picks(const char* name) { ASSERT_TRUE(engine::set_default_input(name)) << name; }

// A file that is missing or cannot be opened reads as the empty text, so a comparison with
// expected JSON fails instead of throwing.
std::string file_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The records of the system-mic target, "LEVEL message".
std::vector<std::string> logged(const log::ScopedCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& entry : capture.sink().entries()) {
    // Records of other targets are left out, so that the exact list comparisons depend on this
    // feature's messages alone.
    if (entry.target == "orvena::system_mic") lines.push_back(std::string(log::level_name(entry.level)) + " " + entry.message);
  }
  return lines;
}

// The process-wide setting on, nothing remembered.
void reset_globals() {
  // On by default here, because switch_to_virtual_mic returns at once when the setting is off.
  SYSTEM_MIC_ENABLED.store(true);
  std::lock_guard lock(PREVIOUS_DEFAULT_INPUT.mutex);
  // Only the name is cleared. The file path stays, so a test that named one through
  // load_previous_default_input has to clear it itself.
  PREVIOUS_DEFAULT_INPUT.name.reset();
}

class SystemMic : public ::testing::Test {
 protected:
  void SetUp() override { reset_globals(); }
  void TearDown() override {
    // A test may end while default changes are still refused, as the last row of the switch table
    // does. The refusal is process-wide and would otherwise reach the next test.
    coreaudio::fail_default_device_changes(kAudioHardwareNoError);
    SYSTEM_MIC_ENABLED.store(false);
  }
  // Spans the whole test, so the tests that compare it at the end see the records of all their
  // steps in order.
  log::ScopedCapture capture_{"info"};
};

TEST_F(SystemMic, SwitchAndRestoreCases) {
  using Step = std::function<void(sim::SimulatedSystem&)>;
  // Fills the unused steps of a row: the loop calls both steps unconditionally, and calling an
  // empty std::function would throw.
  const Step nothing = [](sim::SimulatedSystem&) {};
  struct Case {
    const char* name;
    sim::SimulatedSystemConfig devices;
    Step before_switch;
    // Runs between the first switch and the optional second one, where the user or the hardware
    // changes something.
    Step after_switch;
    bool second_switch;
    std::optional<std::string> default_after_switch;
    // The empty string stands for a default that was absent or nameless; no value means that no
    // switch took place.
    std::optional<std::string> remembered;  // after the switches
    std::optional<std::string> default_after_restore;
    // Compared whole and in order, so an empty list asserts silence.
    std::vector<std::string> logs;
  };
  // The USB microphone is the default here so that the fallback can be told apart: once it is
  // unplugged or nameless, the restore must land on the built-in one, a different device from the
  // one in place before.
  sim::SimulatedSystemConfig usb_default = standard_devices();
  usb_default.devices[0].default_input = false;
  usb_default.devices[1].default_input = true;
  sim::SimulatedSystemConfig no_default = standard_devices();
  no_default.devices[0].default_input = false;

  // In the two-switch row, the first switch remembers "Built-in Microphone", then the user picks
  // "USB Mic". The second switch logs "USB Mic" as the one before, but finds the slot filled and
  // leaves it, so the restore gives back "Built-in Microphone".
  const Case cases[] = {
      {"the previous default comes back", standard_devices(), nothing, nothing, false, kVirtualMic, kBuiltInMic,
       kBuiltInMic,
       {"INFO Micro par défaut du système : ORVENA Microphone (avant : Some(\"Built-in Microphone\"))",
        "INFO Micro par défaut du système rétabli : Built-in Microphone"}},
      {"already the default: nothing remembered, nothing given back", standard_devices(),
       [](sim::SimulatedSystem&) { user_picks(kVirtualMic); }, nothing, false, kVirtualMic, std::nullopt, kVirtualMic,
       {}},
      {"no loop-back output: nothing changes", standard_devices(false), nothing, nothing, false, kBuiltInMic,
       std::nullopt, kBuiltInMic, {}},
      {"the user picked another default meanwhile: left alone", standard_devices(), nothing,
       [](sim::SimulatedSystem&) { user_picks(kUsbMic); }, false, kUsbMic, kBuiltInMic, kUsbMic,
       {"INFO Micro par défaut du système : ORVENA Microphone (avant : Some(\"Built-in Microphone\"))"}},
      {"two switches keep the first default", standard_devices(), nothing,
       [](sim::SimulatedSystem&) { user_picks(kUsbMic); }, true, kVirtualMic, kBuiltInMic, kBuiltInMic,
       {"INFO Micro par défaut du système : ORVENA Microphone (avant : Some(\"Built-in Microphone\"))",
        "INFO Micro par défaut du système : ORVENA Microphone (avant : Some(\"USB Mic\"))",
        "INFO Micro par défaut du système rétabli : Built-in Microphone"}},
      {"the previous default was unplugged: the first real input", usb_default, nothing,
       [](sim::SimulatedSystem& system) { system.device(kUsbMic)->unplug(); }, false, kVirtualMic, kUsbMic,
       kBuiltInMic,
       {"INFO Micro par défaut du système : ORVENA Microphone (avant : Some(\"USB Mic\"))",
        "INFO Micro par défaut du système rétabli : Built-in Microphone"}},
      {"no default before: the first real input", no_default, nothing, nothing, false, kVirtualMic, "", kBuiltInMic,
       {"INFO Micro par défaut du système : ORVENA Microphone (avant : None)",
        "INFO Micro par défaut du système rétabli : Built-in Microphone"}},
      {"a nameless default: the first real input", usb_default,
       [](sim::SimulatedSystem& system) {
         // The device stays the default and only its name becomes unreadable. The switch then logs
         // None and remembers the empty name, which makes the restore skip the named attempt and
         // go through the list of inputs.
         system.device(kUsbMic)->fail_property_reads(kAudioObjectPropertyName, kAudioObjectPropertyScopeWildcard, -1);
       },
       nothing, false, kVirtualMic, "", kBuiltInMic,
       {"INFO Micro par défaut du système : ORVENA Microphone (avant : None)",
        "INFO Micro par défaut du système rétabli : Built-in Microphone"}},
      {"the system refuses the switch", standard_devices(),
       [](sim::SimulatedSystem&) { coreaudio::fail_default_device_changes(-50); }, nothing, false, kBuiltInMic,
       std::nullopt, kBuiltInMic,
       {"WARN Bascule du micro par défaut impossible : CoreAudio a refusé le changement de micro par défaut (code "
        "-50)"}},
      {"no input accepts to become the default again", standard_devices(), nothing,
       [](sim::SimulatedSystem&) { coreaudio::fail_default_device_changes(-50); }, false, kVirtualMic, kBuiltInMic,
       kVirtualMic,
       {"INFO Micro par défaut du système : ORVENA Microphone (avant : Some(\"Built-in Microphone\"))",
        "WARN Impossible de rétablir le micro par défaut du système"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole table, so the rows have to be separated here.
    reset_globals();
    log::ScopedCapture capture("info");
    auto system = install_devices(c.devices);  // also heals refused default changes
    // Has to follow install_devices, which would heal a refusal set any earlier.
    c.before_switch(*system);
    switch_to_virtual_mic();
    c.after_switch(*system);
    if (c.second_switch) switch_to_virtual_mic();
    EXPECT_EQ(default_input_name(), c.default_after_switch);
    // Checked before the restore, which takes the name out even when it then leaves the default
    // alone.
    EXPECT_EQ(remembered(), c.remembered);
    restore_default_mic();
    EXPECT_EQ(default_input_name(), c.default_after_restore);
    EXPECT_EQ(remembered(), std::nullopt) << "a restore always empties the slot";
    EXPECT_EQ(logged(capture), c.logs);
  }
}

// The remembered input's copy in system_mic_previous.json: written before
// the switch, gone after the restore, and taken up by the next run when a
// run ended (crashed) while switched.
TEST_F(SystemMic, RememberedInputOutlivesACrash) {
  const fs::path config = temporary_folder("orvena_system_mic_previous");
  const fs::path file = config / "system_mic_previous.json";
  // A run that switched and ended without restoring: the slot is lost with
  // the process, the file and the system default stay.
  const auto crash = [] {
    std::lock_guard lock(PREVIOUS_DEFAULT_INPUT.mutex);
    PREVIOUS_DEFAULT_INPUT.name.reset();
    // The path goes too: a new process knows no file until load_previous_default_input names it,
    // and without a path nothing is written or removed.
    PREVIOUS_DEFAULT_INPUT.file.reset();
  };
  struct Case {
    const char* name;
    std::optional<std::string> file_before;  // as the earlier run left it
    std::optional<std::string> default_before;
    std::optional<std::string> remembered;  // after loading
    std::optional<std::string> default_after_restore;
  };
  // Loading remembers the file's name only if it is a text other than the virtual microphone's and
  // the virtual microphone is still the default. With "USB Mic" in the file and the built-in
  // microphone as default, the last condition fails: the slot stays empty and the file is removed.
  const Case cases[] = {
      {"a crashed run's input comes back", R"({"name":"USB Mic"})", kVirtualMic, kUsbMic, kUsbMic},
      {"an absent default before: the first real input", R"({"name":""})", kVirtualMic, "", kBuiltInMic},
      {"the user chose another default since: left alone", R"({"name":"USB Mic"})", kBuiltInMic, std::nullopt,
       kBuiltInMic},
      {"the program's own microphone is never given back", R"({"name":"ORVENA Microphone"})", kVirtualMic,
       std::nullopt, kVirtualMic},
      {"not a name", R"({"name":3})", kVirtualMic, std::nullopt, kVirtualMic},
      {"not JSON", "USB Mic", kVirtualMic, std::nullopt, kVirtualMic},
      {"no file", std::nullopt, kVirtualMic, std::nullopt, kVirtualMic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_globals();
    install_devices(standard_devices());
    if (c.default_before) user_picks(c.default_before->c_str());
    fs::remove(file);
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // load reads it.
    if (c.file_before) std::ofstream(file, std::ios::binary) << *c.file_before;
    load_previous_default_input(config);
    EXPECT_EQ(remembered(), c.remembered);
    // The file has to outlast the load while its name is remembered: a second crash before the
    // restore would otherwise lose the input.
    EXPECT_EQ(fs::exists(file), c.remembered.has_value()) << "kept while remembered, else removed";
    restore_default_mic();
    EXPECT_EQ(default_input_name(), c.default_after_restore);
    // For a remembered name the restore removes the file; in the other rows the load already did,
    // and the restore returns without acting.
    EXPECT_FALSE(fs::exists(file));
    crash();
  }

  // A switch writes the file (the user's alone) before it switches; the
  // restore removes it; a refused switch leaves none.
  reset_globals();
  // The last row leaves the virtual microphone as the default, and a switch would then do nothing;
  // fresh devices bring the built-in one back.
  install_devices(standard_devices());
  // No file exists at this point, so this only names the path that the next switch writes to.
  load_previous_default_input(config);
  switch_to_virtual_mic();
  EXPECT_EQ(default_input_name(), kVirtualMic);
  EXPECT_EQ(file_text(file), R"({"name":"Built-in Microphone"})");
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  crash();
  load_previous_default_input(config);
  switch_to_virtual_mic();  // already the default: the crashed run's input stays the one to give back
  // The switch returns before it writes, since the default is already the virtual microphone.
  // Writing here would replace the user's input with the program's own.
  EXPECT_EQ(file_text(file), R"({"name":"Built-in Microphone"})");
  restore_default_mic();
  EXPECT_EQ(default_input_name(), kBuiltInMic);
  EXPECT_FALSE(fs::exists(file));
  coreaudio::fail_default_device_changes(-50);
  switch_to_virtual_mic();
  // The switch had written the file before the system refused. With the slot still empty,
  // forget_previous_file takes it away again.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(std::distance(fs::directory_iterator(config), fs::directory_iterator()), 0) << "no temporary left";

  // Clears the process-wide path before the folder goes. Otherwise a switch in a later test would
  // create the directory again and write into it.
  load_previous_default_input(std::nullopt);
  fs::remove_all(config);
}

TEST_F(SystemMic, OffSettingAndRestoreWithoutLoopback) {
  install_devices(standard_devices());
  SYSTEM_MIC_ENABLED.store(false);
  switch_to_virtual_mic();
  EXPECT_EQ(default_input_name(), kBuiltInMic);
  EXPECT_EQ(remembered(), std::nullopt);
  // Support depends on the loop-back output alone, so it is reported even with the setting off.
  EXPECT_EQ(system_mic_status(), (SystemMicStatus{.supported = true, .enabled = false, .active = false}));

  // A name remembered before the loop-back device went away is dropped, and
  // the default left as it is.
  install_devices(standard_devices(false));
  {
    std::lock_guard lock(PREVIOUS_DEFAULT_INPUT.mutex);
    // Set by hand, because without a loop-back output no switch can fill the slot.
    PREVIOUS_DEFAULT_INPUT.name = kUsbMic;
  }
  // The name is taken out before the virtual microphone is looked up, so it is dropped even though
  // the restore then stops without touching a device.
  restore_default_mic();
  EXPECT_EQ(remembered(), std::nullopt);
  EXPECT_EQ(default_input_name(), kBuiltInMic);
  EXPECT_EQ(system_mic_status(), (SystemMicStatus{.supported = false, .enabled = false, .active = false}));
  EXPECT_TRUE(logged(capture_).empty());
}

TEST_F(SystemMic, SetStoresTheSettingAndFollowsTheEngine) {
  install_devices(standard_devices());
  const fs::path root = temporary_folder("orvena_system_mic_test");
  // Nothing has created the configuration directory yet.
  const fs::path config = root / "config" / "com.orvena.desktop";
  EngineWrapper state(engine::EngineSettings{}, delay_denoisers());

  // On while the engine is off: stored, nothing switched yet.
  SYSTEM_MIC_ENABLED.store(false);
  // With the engine stopped, enabling takes neither branch of system_mic_set: it stores the
  // setting and answers the status.
  EXPECT_EQ(system_mic_set(state, config, true), (SystemMicStatus{.supported = true, .enabled = true, .active = false}));
  EXPECT_EQ(file_text(config / "system_mic.json"), R"({"enabled":true})");
  EXPECT_EQ(std::distance(fs::directory_iterator(config), fs::directory_iterator()), 1) << "no temporary left";
  // Reads the disk rather than SYSTEM_MIC_ENABLED, which is what a new process would have to go
  // by.
  EXPECT_TRUE(read_system_mic_enabled(config)) << "the setting survives a restart";
  EXPECT_EQ(default_input_name(), kBuiltInMic);

  // On while it runs: switched at once.
  ASSERT_TRUE(state.engine.start());
  EXPECT_EQ(system_mic_set(state, config, true), (SystemMicStatus{.supported = true, .enabled = true, .active = true}));
  EXPECT_EQ(default_input_name(), kVirtualMic);

  // Off while it runs: the default is given back, the engine keeps running.
  EXPECT_EQ(system_mic_set(state, config, false),
            (SystemMicStatus{.supported = true, .enabled = false, .active = false}));
  EXPECT_EQ(default_input_name(), kBuiltInMic);
  EXPECT_TRUE(state.engine.running->load());
  EXPECT_EQ(file_text(config / "system_mic.json"), R"({"enabled":false})");
  EXPECT_FALSE(read_system_mic_enabled(config));
  // Stopped before the next calls, so that enabling again switches nothing and adds no line to the
  // expected log.
  state.engine.stop();

  // Without a configuration directory, or with one that cannot be made, the
  // setting holds for this run only.
  EXPECT_TRUE(system_mic_set(state, std::nullopt, true).enabled);
  EXPECT_TRUE(SYSTEM_MIC_ENABLED.load());
  // A regular file takes the place of a parent directory, so creating the directories below it
  // fails.
  std::ofstream(root / "blocked") << "a file where the directory should be";
  EXPECT_TRUE(system_mic_set(state, root / "blocked" / "com.orvena.desktop", true).enabled);
  // The call without a directory has no path to write and logs nothing. The blocked one logs only
  // the system's own text, because system_text follows the causes to the innermost error.
  const std::vector<std::string> expected = {
      "INFO Micro par défaut du système : ORVENA Microphone (avant : Some(\"Built-in Microphone\"))",
      "INFO Micro par défaut du système rétabli : Built-in Microphone",
      "WARN system_mic.json : Not a directory"};
  EXPECT_EQ(logged(capture_), expected);
  fs::remove_all(root);
}

TEST_F(SystemMic, ReadingRule) {
  const fs::path config = temporary_folder("orvena_system_mic_read");
  // Only the JSON boolean counts: the text "true" and the number 1 are both off. Text after the
  // object makes the whole parse fail, so a valid beginning is not enough.
  const std::pair<const char*, bool> cases[] = {
      {R"({"enabled":true})", true},
      {R"( {"other":1,"enabled":true} )", true},
      {R"({"enabled":false})", false},
      {R"({"enabled":"true"})", false},
      {R"({"enabled":1})", false},
      {R"([true])", false},
      {R"(true)", false},
      {R"({"enabled":true} trailing)", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) {
    std::ofstream(config / "system_mic.json", std::ios::trunc) << text;
    EXPECT_EQ(read_system_mic_enabled(config), expected) << text;
  }
  fs::remove(config / "system_mic.json");
  EXPECT_FALSE(read_system_mic_enabled(config)) << "no file";
  EXPECT_FALSE(read_system_mic_enabled(std::nullopt)) << "no directory";
  // Has to come before the folder and the FIFO, which do log. Malformed text, a missing file and a
  // missing directory are all off without a warning.
  EXPECT_TRUE(logged(capture_).empty());

  // A folder or a FIFO there is off, at once, with one warning: a FIFO
  // without a writer does not hold the reader.
  const fs::path path = config / "system_mic.json";
  fs::create_directory(path);
  EXPECT_FALSE(read_system_mic_enabled(config)) << "a folder";
  // The path has to be free again, since mkfifo fails on an existing entry.
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(read_system_mic_enabled(config)) << "a FIFO";
  const std::string warning = "WARN system_mic.json : cannot read " + path.string() + ": not a regular file";
  // One identical line for the folder and one for the FIFO: both fail as not being a regular file,
  // and the reading side logs the whole chain of the error, path included.
  EXPECT_EQ(logged(capture_), (std::vector<std::string>{warning, warning}));
  fs::remove_all(config);
}

}  // namespace
}  // namespace orvena::app
