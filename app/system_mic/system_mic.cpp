#include "app/system_mic/system_mic.h"

#include <system_error>

#include "common/log.h"
#include "common/regular_file.h"
#include "engine/capture.h"
#include "engine/output.h"
#include "engine/platform/macos.h"
#include "platform/coreaudio/audio_hardware.h"

namespace orvena::app {

std::atomic<bool> SYSTEM_MIC_ENABLED{false};
RememberedInput PREVIOUS_DEFAULT_INPUT;

namespace {

constexpr const char* kTarget = "orvena::system_mic";
constexpr const char* kFileName = "system_mic.json";
constexpr const char* kPreviousFileName = "system_mic_previous.json";
// It names one of the user's devices: theirs alone, as the other
// configuration files that say something about them.
constexpr unsigned kPreviousFileMode = 0600;

// The system default input's name, read from the audio system directly: none
// when there is no default (a failed read or the id 0) or its name is unreadable.
std::optional<std::string> current_default_input_name() {
  const AudioObjectPropertyAddress address{kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  AudioObjectID device = kAudioObjectUnknown;
  UInt32 size = sizeof(device);
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, &device) != 0 ||
      device == kAudioObjectUnknown) {
    return std::nullopt;
  }
  return engine::audio_device_name(device);
}

// The virtual microphone's name, when a loop-back output is present.
std::optional<std::string> virtual_mic_name() {
  const std::optional<std::string> cable = engine::find_virtual_cable();
  if (!cable) return std::nullopt;
  return engine::virtual_mic_for(*cable);
}

// Rust-like debug form of an optional name, as the switch's log line shows it.
std::string debug_optional(const std::optional<std::string>& name) {
  return name ? "Some(" + log::debug_quoted(*name) + ")" : "None";
}

void log_restored(const std::string& name) { ORVENA_INFO(kTarget, "Micro par défaut du système rétabli : " + name); }

// The text the system gave for a failure, without our wrapping.
const std::string& system_text(const Error& error) {
  const Error* innermost = &error;
  while (innermost->cause() != nullptr) innermost = innermost->cause();
  return innermost->message();
}

// Replaces a file of the configuration directory with `json`, compact.
Status write_config_file(const std::filesystem::path& path, const RecordJson& json, unsigned mode) {
  // The configuration directory may not exist yet (nothing else wrote into
  // it): without it the file would silently be lost at the next start.
  std::error_code created;
  std::filesystem::create_directories(path.parent_path(), created);
  if (created) return Error("cannot create " + path.parent_path().string(), Error(created.message()));
  return write_file_atomically(path.string(), json.dump(), mode);
}

Status write_setting(const std::filesystem::path& path, bool enabled) {
  RecordJson json = RecordJson::object();
  json["enabled"] = enabled;
  return write_config_file(path, json, 0644);
}

// {"name":"…"}: the input to give back.
void write_previous_locked(const std::string& name) {
  if (!PREVIOUS_DEFAULT_INPUT.file) return;
  RecordJson json = RecordJson::object();
  json["name"] = name;
  if (const Status written = write_config_file(*PREVIOUS_DEFAULT_INPUT.file, json, kPreviousFileMode); !written) {
    ORVENA_WARN(kTarget, std::string(kPreviousFileName) + " : " + system_text(written.error()));
  }
}

void remove_previous_locked() {
  if (!PREVIOUS_DEFAULT_INPUT.file) return;
  std::error_code removed;
  std::filesystem::remove(*PREVIOUS_DEFAULT_INPUT.file, removed);
  if (removed) ORVENA_WARN(kTarget, std::string(kPreviousFileName) + " : " + removed.message());
}

// The name in the file, when it holds a JSON object whose "name" is a text.
std::optional<std::string> read_previous(const std::filesystem::path& path) {
  const auto text = read_regular_file(path);
  if (!text || !*text) return std::nullopt;
  const auto json = parse_json(**text, kPreviousFileName);
  if (!json || !json->is_object()) return std::nullopt;
  const auto name = json->find("name");
  if (name == json->end() || !name->is_string()) return std::nullopt;
  return name->get<std::string>();
}

// Takes the remembered input out; the file goes once the caller has acted
// on it, unless a switch meanwhile remembered another.
std::optional<std::string> take_remembered() {
  std::lock_guard lock(PREVIOUS_DEFAULT_INPUT.mutex);
  return std::exchange(PREVIOUS_DEFAULT_INPUT.name, std::nullopt);
}

void forget_previous_file() {
  std::lock_guard lock(PREVIOUS_DEFAULT_INPUT.mutex);
  if (!PREVIOUS_DEFAULT_INPUT.name) remove_previous_locked();
}

}  // namespace

RecordJson to_json(const SystemMicStatus& status) {
  RecordJson json = RecordJson::object();
  json["supported"] = status.supported;
  json["enabled"] = status.enabled;
  json["active"] = status.active;
  return json;
}

SystemMicStatus system_mic_status() {
  SystemMicStatus status;
  status.enabled = SYSTEM_MIC_ENABLED.load(std::memory_order_relaxed);
  const std::optional<std::string> mic = virtual_mic_name();
  if (!mic) return status;
  status.supported = true;
  const std::optional<std::string> current = current_default_input_name();
  status.active = current && *current == *mic;
  return status;
}

void switch_to_virtual_mic() {
  if (!SYSTEM_MIC_ENABLED.load(std::memory_order_relaxed)) return;
  const std::optional<std::string> mic = virtual_mic_name();
  if (!mic) return;
  const std::optional<std::string> previous = current_default_input_name();
  if (previous && *previous == *mic) return;  // already the default: nothing to give back later
  bool wrote_file = false;
  {
    // On disk before the switch: a run that ends without restoring leaves
    // the next one the input to give back.
    std::lock_guard lock(PREVIOUS_DEFAULT_INPUT.mutex);
    if (!PREVIOUS_DEFAULT_INPUT.name) {
      write_previous_locked(previous.value_or(std::string()));
      wrote_file = true;
    }
  }
  if (const Status set = engine::set_default_input(*mic); !set) {
    ORVENA_WARN(kTarget, "Bascule du micro par défaut impossible : " + set.error().message());
    if (wrote_file) forget_previous_file();
    return;
  }
  ORVENA_INFO(kTarget, "Micro par défaut du système : " + *mic + " (avant : " + debug_optional(previous) + ")");
  std::lock_guard lock(PREVIOUS_DEFAULT_INPUT.mutex);
  // A run of switches gives back the default that was in place before the first.
  if (!PREVIOUS_DEFAULT_INPUT.name) PREVIOUS_DEFAULT_INPUT.name = previous.value_or(std::string());
}

namespace {

// The restore proper, once the remembered input is taken out.
void give_back(const std::string& remembered) {
  const std::optional<std::string> mic = virtual_mic_name();
  if (!mic) return;
  // Another default than ours means the user chose it meanwhile: leave it.
  const std::optional<std::string> current = current_default_input_name();
  if (!current || *current != *mic) return;

  if (!remembered.empty() && engine::set_default_input(remembered)) {
    log_restored(remembered);
    return;
  }
  // The remembered input is gone (or was unknown): the first real input that accepts.
  const auto inputs = engine::list_input_devices();
  if (inputs) {
    for (const std::string& name : *inputs) {
      if (engine::set_default_input(name)) {
        log_restored(name);
        return;
      }
    }
  }
  ORVENA_WARN(kTarget, "Impossible de rétablir le micro par défaut du système");
}

}  // namespace

void restore_default_mic() {
  const std::optional<std::string> remembered = take_remembered();
  if (!remembered) return;
  give_back(*remembered);
  forget_previous_file();
}

void load_previous_default_input(const std::optional<std::filesystem::path>& config_dir) {
  std::optional<std::filesystem::path> file;
  if (config_dir) file = *config_dir / kPreviousFileName;
  {
    std::lock_guard lock(PREVIOUS_DEFAULT_INPUT.mutex);
    PREVIOUS_DEFAULT_INPUT.file = file;
  }
  if (!file) return;
  const std::optional<std::string> left = read_previous(*file);
  const std::optional<std::string> mic = virtual_mic_name();
  // Without the virtual microphone nothing tells whether the crashed run's
  // switch still holds: the file waits for a run that can.
  if (!mic) return;
  const std::optional<std::string> current = current_default_input_name();
  std::lock_guard lock(PREVIOUS_DEFAULT_INPUT.mutex);
  if (PREVIOUS_DEFAULT_INPUT.name) return;
  // The program's own microphone is never given back as the user's.
  if (left && *left != *mic && current && *current == *mic) {
    PREVIOUS_DEFAULT_INPUT.name = *left;
    return;
  }
  remove_previous_locked();
}

std::optional<std::filesystem::path> system_mic_path(const std::optional<std::filesystem::path>& config_dir) {
  if (!config_dir) return std::nullopt;
  return *config_dir / kFileName;
}

bool read_system_mic_enabled(const std::optional<std::filesystem::path>& config_dir) {
  const auto path = system_mic_path(config_dir);
  if (!path) return false;
  const auto text = read_regular_file(*path);
  if (!text) {
    ORVENA_WARN(kTarget, "system_mic.json : " + text.error().chain());
    return false;
  }
  return *text && system_mic_enabled_in(**text);
}

bool system_mic_enabled_in(std::string_view text) {
  const auto json = parse_json(text, kFileName);
  if (!json || !json->is_object()) return false;
  const auto enabled = json->find("enabled");
  return enabled != json->end() && enabled->is_boolean() && enabled->get<bool>();
}

SystemMicStatus system_mic_set(EngineWrapper& state, const std::optional<std::filesystem::path>& config_dir,
                               bool enabled) {
  SYSTEM_MIC_ENABLED.store(enabled, std::memory_order_relaxed);
  if (const auto path = system_mic_path(config_dir)) {
    // The setting then holds for this run only.
    if (const Status written = write_setting(*path, enabled); !written) {
      ORVENA_WARN(kTarget, "system_mic.json : " + system_text(written.error()));
    }
  }
  bool running = false;
  {
    std::lock_guard lock(state.mutex);
    running = state.engine.running->load(std::memory_order_acquire);
  }
  if (enabled && running) {
    switch_to_virtual_mic();
  } else if (!enabled) {
    restore_default_mic();
  }
  return system_mic_status();
}

}  // namespace orvena::app
