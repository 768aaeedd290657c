// The system default microphone: when the user enables it, the virtual
// microphone ("ORVENA Microphone") becomes the system default input while
// the engine runs, and the input it replaced is given back when the engine
// stops, when the user disables the option and when the program exits.
//
// The setting lives in SYSTEM_MIC_ENABLED for the run and in
// <configuration directory>/system_mic.json across runs. The replaced input
// is remembered in PREVIOUS_DEFAULT_INPUT by the first switch only, and every
// restore takes it out. It is also kept in
// <configuration directory>/system_mic_previous.json, written before the
// switch and removed by the restore, so that a run that ends without
// restoring (a crash) leaves it to the next one. Device failures are logged
// (target orvena::system_mic), never returned: the commands always answer
// the status.
//
//   SYSTEM_MIC_ENABLED.store(read_system_mic_enabled(config_dir));   // setup hook
//   load_previous_default_input(config_dir);                          // setup hook
//   switch_to_virtual_mic();                                          // after a successful start
//   restore_default_mic();                                            // after a stop, at exit
//   RecordJson reply = to_json(system_mic_set(state, config_dir, true));
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/engine_wrapper.h"
#include "common/json.h"

namespace orvena::app {

// The user's setting; false until the setup hook reads system_mic.json.
extern std::atomic<bool> SYSTEM_MIC_ENABLED;

// The name of the input that was the default before the first switch; the
// empty name stands for a default that was absent or nameless. `file` keeps
// a copy outside the process once load_previous_default_input named it. The
// mutex is held only to store or take the value and to write or remove the
// file, never across a device call and never with the engine mutex.
struct RememberedInput {
  std::mutex mutex;
  std::optional<std::string> name;
  std::optional<std::filesystem::path> file;
};
extern RememberedInput PREVIOUS_DEFAULT_INPUT;

struct SystemMicStatus {
  bool supported = false;  // a loop-back output device is present
  bool enabled = false;    // SYSTEM_MIC_ENABLED
  bool active = false;     // the virtual microphone is the system default input

  bool operator==(const SystemMicStatus&) const = default;
};

// {"supported":…,"enabled":…,"active":…}
RecordJson to_json(const SystemMicStatus& status);

// "system_mic_status": no lock, no side effect.
SystemMicStatus system_mic_status();

// Makes the virtual microphone the default input when the setting is on, the
// loop-back output exists and it is not the default already.
void switch_to_virtual_mic();

// Gives the default back to the remembered input (else the first real input
// that accepts), unless the user chose another default meanwhile.
void restore_default_mic();

// From now on the remembered input is also kept in
// <configuration directory>/system_mic_previous.json (nowhere without a
// directory). An input that file already names was left by a run that ended
// without restoring it: while the virtual microphone is still the default,
// it is remembered again, so the next restore gives it back; otherwise (the
// user chose another default meanwhile) the file goes.
void load_previous_default_input(const std::optional<std::filesystem::path>& config_dir);

// <configuration directory>/system_mic.json; none without a directory.
std::optional<std::filesystem::path> system_mic_path(const std::optional<std::filesystem::path>& config_dir);

// The stored setting: true only when the file holds a JSON object whose
// "enabled" member is true. Something there that cannot be read as a file (a
// folder, a FIFO) is false with a warning, and never blocks.
bool read_system_mic_enabled(const std::optional<std::filesystem::path>& config_dir);
// The same rule over the file's text.
bool system_mic_enabled_in(std::string_view text);

// "system_mic_set": stores the setting (creating the configuration directory
// and replacing the file atomically), then switches when the engine runs or
// restores when disabled, outside the engine mutex; answers the new status.
SystemMicStatus system_mic_set(EngineWrapper& state, const std::optional<std::filesystem::path>& config_dir,
                               bool enabled);

}  // namespace orvena::app
