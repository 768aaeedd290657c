// The framework's plug-ins as the application registers them on the
// builder: single instance (built here, over GApplication's uniqueness on
// the session bus), launch at login and self-update (interfaces here; their
// implementations live in platform/desktop/autostart/ and
// platform/desktop/updater/).
//
//   builder.single_instance({.on_second_instance = on_second_instance});
//   builder.autostart(make_autostart(...));     // optional
//   builder.updater(make_updater(...));         // optional
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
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
  virtual Status enable() = 0;
  virtual Status disable() = 0;  // succeeds when nothing was registered
  virtual Expected<bool> is_enabled() = 0;
};

struct Update {
  std::string version;
  std::optional<std::string> body;  // release notes
  std::string download_url;
  std::string signature;
};

// Self-update over the context's endpoints and public key. check(): a newer
// version, or none. download_and_install(): verified against the key before
// anything is installed; the caller restarts the application afterwards.
class Updater {
 public:
  virtual ~Updater() = default;
  virtual Expected<std::optional<Update>> check() = 0;
  virtual Status download_and_install(const Update& update) = 0;
};

}  // namespace orvena::desktop
