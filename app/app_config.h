// The application's configuration record: app/orvena.conf.json as the
// build compiled it into the program (build_tools/config_record_gen.cpp).
// Nothing here is read from a file at run time.
//
//   const AppConfigRecord& record = app_config_record();
//   record.identifier;   // "com.orvena.desktop"
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/desktop/image.h"

namespace orvena::app {

struct WindowRecord {
  std::string label;
  std::string url;
  bool create = true;
  bool visible = false;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  int max_width = 0;   // 0: none
  int max_height = 0;  // 0: none
  bool resizable = true;
  bool decorations = true;
  bool zoom_hotkeys = false;
  bool drag_drop = true;
};

struct AppConfigRecord {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string main_binary_name;
  std::vector<WindowRecord> windows;
  std::vector<std::pair<std::string, std::string>> csp;  // directive, sources; in order
  std::vector<std::string> asset_keys;
  std::vector<std::string> bundle_icons;
  // The first PNG of `bundle_icons`, decoded when the program is built; empty
  // when the list has none.
  desktop::Rgba window_icon;
  std::string minimum_system_version;
  std::vector<std::string> updater_endpoints;
  std::string updater_pubkey;
  std::vector<std::string> permission_windows;
  bool permission_local_only = true;
  std::vector<std::string> permissions;
};

const AppConfigRecord& app_config_record();

}  // namespace orvena::app
