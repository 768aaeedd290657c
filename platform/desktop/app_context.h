// What the desktop framework is started with: the application's identity,
// its windows, the page's assets with their content-security policy, the
// bridge scripts injected into every page load and the window permissions.
// The application builds one at start (app/app_context.h) and hands it to
// `ApplicationBuilder::build`; nothing in it changes while the program runs.
//
//   AppContext context = build_app_context(embedded_assets());
//   auto app = ApplicationBuilder(hooks).build(std::move(context));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/assets.h"
#include "platform/desktop/image.h"

namespace orvena::desktop {

struct SemanticVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  bool operator==(const SemanticVersion&) const = default;
};

// "MAJOR.MINOR.PATCH" with decimal parts and no leading zeros.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageInfo {
  std::string name;           // "ORVENA"
  SemanticVersion version;
  std::string version_text;   // "0.3.4", answered to the page
  std::string crate_name;     // the program's internal name
};

struct WindowConfig {
  std::string label;        // "main"
  std::string start_page;   // path of the asset shown first, "index.html"
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  std::optional<int> max_width;
  std::optional<int> max_height;
  bool visible = false;     // shown when created
  bool resizable = true;
  bool decorations = true;
};

// Which windows and which built-in operations of the bridge the page may
// use. The application's own commands need no grant; a built-in call from
// another window, from content that is not the application's, or outside
// `builtins` is refused with an error text.
struct Permissions {
  std::vector<std::string> windows;    // labels
  std::vector<std::string> builtins;   // e.g. "event.listen", "app.version", "window.show"
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // templates with {{target}}, {{arch}}, {{current_version}}
  std::string public_key;              // Base64 of the minisign-style key file
};

struct AppContext {
  std::string identifier;  // reverse-DNS id: names the config and data folders
  PackageInfo package;
  std::vector<WindowConfig> windows;
  AssetTable assets;
  std::string content_security_policy;  // the header on every document
  Permissions permissions;
  UpdaterSettings updater;
  // Injected into every page load of every window before the page's own
  // script: the bridge, then the interfaces of the launch-at-login and
  // update plug-ins (present, but refused unless granted).
  std::vector<std::string> bridge_scripts;
  // The icon every window shows in its title bar and the task switcher;
  // none: the desktop's generic one.
  std::optional<Rgba> default_window_icon;
};

}  // namespace orvena::desktop
