// The status item (tray icon) and its menu, as the application sees them:
// one item per id, an RGBA icon, a tooltip and a flat menu whose entries
// carry ids. The real one (ayatana_tray.h) lives on the GTK thread and is
// reached through the application's handle; tests use the recording fake
// (testing/recording_tray.h).
//
//   TrayConfig config{.id = "main", .icon = off_icon, .icon_is_template = true,
//                     .tooltip = "…", .menu = {{"toggle", "…"}, MenuEntry::separator(), …},
//                     .menu_on_left_click = true, .on_menu = on_menu_event,
//                     .on_shown_changed = [](bool shown) { ... }};
//   auto tray = backend.create(std::move(config));
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/desktop/image.h"

namespace orvena::desktop {

struct MenuEntry {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
  // A key that runs the entry, in GTK's accelerator form ("<Control>q");
  // only a window's menu has them (WindowHandle::set_menu).
  std::string shortcut{};

  static MenuEntry separator() { return {}; }
  bool is_separator() const { return id.empty(); }
};

// A menu entry whose text can change later (the on/off entry).
class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual const std::string& id() const = 0;
  virtual Status set_text(const std::string& text) = 0;
};

struct TrayConfig {
  std::string id;
  Rgba icon;
  bool icon_is_template = false;  // drawn from its alpha only, in the panel's colour
  std::string tooltip;
  std::vector<MenuEntry> menu;
  bool menu_on_left_click = true;
  // Called on the GTK thread with the id of the activated entry.
  std::function<void(const std::string& id)> on_menu;
  // Called on the GTK thread when a panel starts or stops showing the item.
  std::function<void(bool shown)> on_shown_changed{};
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual const std::string& id() const = 0;
  virtual Status set_icon(const Rgba& icon) = 0;
  virtual Status set_icon_as_template(bool is_template) = 0;
  virtual Status set_tooltip(const std::string& tooltip) = 0;
  // The entry with this id, or nullptr.
  virtual std::shared_ptr<MenuItem> menu_item(const std::string& id) = 0;
  // Whether a panel shows the item (and so its menu) at the moment; where
  // none does, the user cannot reach it. TrayConfig::on_shown_changed tells
  // of each change.
  virtual bool is_shown() const = 0;
};

class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  virtual Expected<std::shared_ptr<Tray>> create(TrayConfig config) = 0;
};

}  // namespace orvena::desktop
