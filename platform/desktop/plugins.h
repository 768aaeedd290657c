// The framework's plug-ins as the application registers them on the
// builder: single instance (built here, over GApplication's uniqueness on
// the session bus) and launch at login (the interface here; the XDG
// implementation lives in platform/desktop/autostart/). Self-update needs no
// registration: its settings are the context's, and platform/desktop/updater/
// builds a fresh updater from them for every check and install.
//
//   builder.single_instance({.on_second_instance = on_second_instance});
//   builder.autostart(std::make_shared<XdgAutostart>(...));     // optional
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace orvena::desktop {

class AppHandle;

// A later launch of the program hands its arguments and working directory
// to the running instance and ends with status 0; the running instance gets
// them here, on the GTK thread. Without a session bus every launch runs on
// its own.
struct SingleInstance {
  std::function<void(AppHandle& app, std::vector<std::string> args, std::filesystem::path cwd)> on_second_instance;
};

// Launch at login: registers the program to start at the user's login with
// the plug-in's fixed arguments. Errors carry the text the page shows.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Status enable() const = 0;
  virtual Status disable() const = 0;  // succeeds when nothing was registered
  virtual Expected<bool> is_enabled() const = 0;
};

}  // namespace orvena::desktop
