/*
 * Turns launch at login on and off by writing, deleting and reading one desktop entry, with no
 * state kept in memory beyond the settings. Enabling checks the program's path, creates the
 * folders, then writes text whose Exec value has been quoted and escaped. Reading goes the other
 * way: the file's text is scanned for the desktop's two switches, and the path is checked again.
 * Both directions share the entry's path and the path check, so they agree on what can start.
 */
#include "platform/desktop/autostart/xdg_autostart.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "common/json.h"
#include "common/utf8.h"

namespace orvena::desktop::autostart {

namespace {

Error with_cause(const std::string& what, int code) { return Error(what + ": " + std::strerror(code)); }

// Creates the missing folders of `folder` with 0700, as the XDG base
// directory rules ask of a program that writes under them.
Status create_folders(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  // Grows the path one part at a time, so parents come before children. EEXIST is the usual answer
  // for the upper folders, whose modes stay as they are. A plain file in the way also gives
  // EEXIST, and the mkdir below it then fails with ENOTDIR.
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return with_cause("cannot create the folder " + partial.string(), errno);
    }
  }
  return {};
}

// The white space the session's key-file reader (GLib's) skips around lines,
// keys and values: not the vertical tab.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The result is a view into the caller's text; a blank line comes back empty.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// A boolean value as that reader takes it: "true" or "1", "false" or "0".
std::optional<bool> entry_boolean(std::string_view value) {
  // The match is exact: "True" or an empty value is no boolean, and autostart_entry_enabled then
  // ignores that switch.
  if (value == "true" || value == "1") return true;
  if (value == "false" || value == "0") return false;
  return std::nullopt;
}

}  // namespace

Expected<std::filesystem::path> xdg_config_home() {
  if (const char* configured = std::getenv("XDG_CONFIG_HOME"); configured != nullptr && configured[0] == '/') {
    return std::filesystem::path(configured);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    // The user database is asked only when HOME is missing or relative. It may hold no record for
    // the user, hence the null test.
    const passwd* user = ::getpwuid(::getuid());
    home = user != nullptr ? user->pw_dir : nullptr;
  }
  if (home == nullptr || home[0] != '/') return Error("cannot find the home folder");
  return std::filesystem::path(home) / ".config";
}

std::string autostart_exec(const std::filesystem::path& program) {
  // First the quoting rule of the Exec key (inside double quotes, a
  // backslash before " ` $ \; "%%" for a literal percent), then the escapes
  // of every string value (\\ \n \t \r), which readers undo first.
  std::string quoted = "\"";
  for (const char c : program.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += "\" --minimized";
  std::string value;
  // A dollar in the path is \$ after the quoting and \\$ here; a backslash ends up as four.
  for (const char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

std::optional<std::string> autostart_refusal(const std::filesystem::path& program) {
  const auto refused = [](const std::string& path_detail) {
    return "Lancement au démarrage impossible : la session ne lance pas un programme dont le chemin " + path_detail +
           ". Placez ORVENA dans un autre dossier.";
  };
  const std::string path = program.string();
  for (std::size_t position = 0; position < path.size();) {
    const Utf8Sequence sequence = decode_utf8(path, position);
    position += sequence.length;
    // Must come before the control character test, since a negative code point is also below 0x20
    // and would get the wrong text.
    if (sequence.code_point < 0) return refused("n’est pas en UTF-8");
    if (sequence.code_point < 0x20 || sequence.code_point == 0x7F) return refused("contient un caractère de contrôle");
    const char c = static_cast<char>(sequence.code_point);
    // The range test guards the narrowing cast: U+0125 cut to one byte is 0x25, a percent sign,
    // and would be refused wrongly.
    if (sequence.code_point < 0x80 && std::string_view("%\"'\\$`").find(c) != std::string_view::npos) {
      return refused(std::string("contient « ") + c + " »");
    }
  }
  return std::nullopt;
}

std::string autostart_entry(const XdgAutostartSettings& settings) {
  // Since enable() replaces the whole text, a Hidden=true or a switch set to false by the desktop
  // is gone after it.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + settings.name + "\n"
         "Exec=" + autostart_exec(settings.program) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::filesystem::path XdgAutostart::entry_path() const {
  return settings_.config_home / "autostart" / (settings_.name + ".desktop");
}

Status XdgAutostart::enable() const {
  // An entry the session refuses would read as "on" and never start anything.
  if (std::optional<std::string> refusal = autostart_refusal(settings_.program)) return Error(std::move(*refusal));
  const std::filesystem::path path = entry_path();
  if (Status folders = create_folders(path.parent_path()); !folders) return folders;
  if (Status written = write_file_atomically(path.string(), autostart_entry(settings_)); !written) {
    return Error("cannot write the autostart entry " + path.string() + ": " + written.error().chain());
  }
  return {};
}

Status XdgAutostart::disable() const {
  const std::filesystem::path path = entry_path();
  // Both ENOENT and ENOTDIR mean that no entry can be there; is_enabled() reads the same two as
  // off.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return with_cause("cannot remove the autostart entry " + path.string(), errno);
  }
  return {};
}

Expected<bool> XdgAutostart::is_enabled() const {
  const std::filesystem::path path = entry_path();
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return with_cause("cannot read the autostart entry " + path.string(), errno);
  }
  // Tested before opening, because opening a FIFO would wait for a writer.
  if (!S_ISREG(info.st_mode)) return Error("the autostart entry " + path.string() + " is not a file");
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot read the autostart entry " + path.string());
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return Error("cannot read the autostart entry " + path.string());
  return autostart_entry_enabled(text) && !autostart_refusal(settings_.program);
}

bool autostart_entry_enabled(std::string_view entry) {
  // Keys before the first group header count for nothing.
  bool in_main_group = false;
  // A later value of a key replaces an earlier one, in a repeated group too.
  std::optional<std::string_view> hidden;
  std::optional<std::string_view> gnome_enabled;
  while (!entry.empty()) {
    const std::size_t end = entry.find('\n');
    const std::string_view text = trim(entry.substr(0, end));
    // The last line may lack a line feed; npos + 1 would wrap to 0, remove nothing and loop
    // forever.
    entry.remove_prefix(end == std::string_view::npos ? entry.size() : end + 1);
    if (text.starts_with('[')) {
      // Any other header ends the main group, and a repeated one resumes it.
      in_main_group = text == "[Desktop Entry]";
      continue;
    }
    const std::size_t equals = text.find('=');
    if (!in_main_group || equals == std::string_view::npos) continue;
    const std::string_view key = trim(text.substr(0, equals));
    const std::string_view value = trim(text.substr(equals + 1));
    if (key == "Hidden") hidden = value;
    if (key == "X-GNOME-Autostart-enabled") gnome_enabled = value;
  }
  // A missing or unreadable switch leaves the entry on, as an empty optional equals neither true
  // nor false. With Hidden=1 the result is false whatever the other switch says.
  return !(hidden && entry_boolean(*hidden) == true) && !(gnome_enabled && entry_boolean(*gnome_enabled) == false);
}

}  // namespace orvena::desktop::autostart
