// Launch at login on a freedesktop.org desktop: an autostart entry,
// $XDG_CONFIG_HOME/autostart/ORVENA.desktop, that the session runs at login
// with the program and the single argument "--minimized". The entry is the
// only state: enabled while it exists (and the desktop has not hidden it),
// written atomically, removed to disable.
//
//   XdgAutostart autostart({.config_home = *xdg_config_home(), .program = "/opt/orvena/orvena"});
//   Status on = autostart.enable();
//   Expected<bool> enabled = autostart.is_enabled();
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/desktop/plugins.h"

namespace orvena::desktop::autostart {

// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
Expected<std::filesystem::path> xdg_config_home();

struct XdgAutostartSettings {
  std::filesystem::path config_home;
  std::filesystem::path program;
  std::string name = "ORVENA";  // the entry's file name and the name the desktop shows
};

// The Exec value for `program` with the argument "--minimized": the path
// quoted and escaped per the Desktop Entry rules, so that no character of it
// (blank, quote, dollar, backquote, backslash, percent, line break) can
// change the command or add an argument.
std::string autostart_exec(const std::filesystem::path& program);

// The entry's whole text.
std::string autostart_entry(const XdgAutostartSettings& settings);

// Why a login session would not start `program` from its entry, as a text
// for the page; nothing when it would. Entries are UTF-8, and the sessions'
// readers look the program up before they undo "%%" (GLib's, and systemd's
// autostart generator), which also refuses a program whose path holds a
// quote, a backslash or a control character and misreads "$" and "`".
std::optional<std::string> autostart_refusal(const std::filesystem::path& program);

// Whether an entry's text leaves it on: false when, in its "Desktop Entry"
// group, "Hidden" is true or "X-GNOME-Autostart-enabled" is false, read as
// the session reads them (GLib's key files): the last value of a key counts,
// white space around it is skipped, and a boolean is "true" or "1", "false"
// or "0".
bool autostart_entry_enabled(std::string_view entry);

class XdgAutostart final : public Autostart {
 public:
  explicit XdgAutostart(XdgAutostartSettings settings) : settings_(std::move(settings)) {}

  std::filesystem::path entry_path() const;
  // Writes (or rewrites) the entry, creating the folder as needed; refuses,
  // writing nothing, when the session would not start the program
  // (autostart_refusal).
  Status enable() const override;
  // Removes the entry; no entry is success.
  Status disable() const override;
  // True while the entry exists, the desktop has not switched it off
  // ("Hidden=true" or "X-GNOME-Autostart-enabled=false"; see
  // autostart_entry_enabled) and the session would start the program.
  Expected<bool> is_enabled() const override;

 private:
  XdgAutostartSettings settings_;
};

}  // namespace orvena::desktop::autostart
