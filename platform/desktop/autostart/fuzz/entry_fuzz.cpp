// libFuzzer target: any bytes as an autostart entry, read as `is_enabled`
// reads it: where the session's own reader (GLib's key files) reads the entry
// and both switches, ours agrees with it (for text in UTF-8, as entries are;
// GLib reads some invalid bytes after a group's name as part of it). Then the same bytes (without NULs)
// as the program's path: the entry written for it reads as enabled, and its
// Exec value, read as a desktop session reads it, gives back exactly the path
// and "--minimized"; for a path that enabling accepts, GLib's reader agrees.
// Seeds: platform/desktop/autostart/fuzz/corpus.
#include <glib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/testing/fuzz_check.h"
#include "common/utf8.h"
#include "platform/desktop/autostart/xdg_autostart.h"

namespace {

// The Desktop Entry rules, written apart from the writer: the string escapes
// of a value undone first, then arguments split on spaces outside double
// quotes; inside them a backslash quotes " ` $ or \. "%%" is a percent sign.
std::optional<std::vector<std::string>> exec_arguments(std::string_view value) {
  std::string text;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      text += value[i];
      continue;
    }
    if (++i == value.size()) return std::nullopt;
    switch (value[i]) {
      case 's': text += ' '; break;
      case 'n': text += '\n'; break;
      case 't': text += '\t'; break;
      case 'r': text += '\r'; break;
      case '\\': text += '\\'; break;
      default: return std::nullopt;
    }
  }
  std::vector<std::string> arguments;
  std::string argument;
  bool started = false;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (c == '%') {
      if (next != '%') return std::nullopt;  // a field code: the writer never makes one
      argument += '%';
      started = true;
      ++i;
    } else if (quoted && c == '\\') {
      if (std::string_view("\"`$\\").find(next) == std::string_view::npos) return std::nullopt;
      argument += next;
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
      started = true;
    } else if (c == ' ' && !quoted) {
      if (started) arguments.push_back(std::move(argument));
      argument.clear();
      started = false;
    } else {
      argument += c;
      started = true;
    }
  }
  if (quoted) return std::nullopt;
  if (started) arguments.push_back(std::move(argument));
  return arguments;
}

// Whether the session starts the entry, by GLib's reading: none when it cannot
// load the text or a switch present is not a boolean to it.
std::optional<bool> session_starts(std::string_view text) {
  GKeyFile* file = g_key_file_new();
  std::optional<bool> starts;
  if (g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
    const auto boolean = [file](const char* key, bool absent) -> std::optional<bool> {
      if (!g_key_file_has_key(file, "Desktop Entry", key, nullptr)) return absent;
      GError* error = nullptr;
      const bool value = g_key_file_get_boolean(file, "Desktop Entry", key, &error);
      if (error == nullptr) return value;
      g_error_free(error);
      return std::nullopt;
    };
    const auto hidden = boolean("Hidden", false);
    const auto gnome_enabled = boolean("X-GNOME-Autostart-enabled", true);
    if (hidden && gnome_enabled) starts = !*hidden && *gnome_enabled;
  }
  g_key_file_free(file);
  return starts;
}

// The command a GLib session reads from an entry without field codes: the
// Exec string (its escapes undone) split by GLib's shell rules.
std::optional<std::vector<std::string>> session_command(const std::string& entry) {
  GKeyFile* file = g_key_file_new();
  std::optional<std::vector<std::string>> command;
  if (g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    gchar** argv = nullptr;
    if (exec != nullptr && g_shell_parse_argv(exec, nullptr, &argv, nullptr)) {
      command.emplace();
      for (gchar** argument = argv; *argument != nullptr; ++argument) command->emplace_back(*argument);
      g_strfreev(argv);
    }
    g_free(exec);
  }
  g_key_file_free(file);
  return command;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvena::desktop::autostart;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool enabled = autostart_entry_enabled(text);
  if (text.find('\0') == std::string_view::npos && orvena::utf8_lossy(text) == text) {
    if (const auto starts = session_starts(text)) ORVENA_FUZZ_CHECK(enabled == *starts);
  }

  std::string program(text);
  std::erase(program, '\0');
  if (program.empty()) return 0;
  const std::string entry = autostart_entry({.config_home = "/home/user/.config", .program = program});
  ORVENA_FUZZ_CHECK(autostart_entry_enabled(entry));
  const std::size_t exec = entry.find("\nExec=");
  ORVENA_FUZZ_CHECK(exec != std::string::npos);
  const std::size_t begin = exec + 6;
  const auto arguments = exec_arguments(std::string_view(entry).substr(begin, entry.find('\n', begin) - begin));
  ORVENA_FUZZ_CHECK(arguments && *arguments == std::vector<std::string>({program, "--minimized"}));
  // A path that enable() accepts: GLib's own reader gets the same command.
  if (!autostart_refusal(program)) ORVENA_FUZZ_CHECK(session_command(entry) == *arguments);
  return 0;
}
