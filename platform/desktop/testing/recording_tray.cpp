/*
 * Keeps a tray's state in memory: setters overwrite the recorded values, while config_ keeps those
 * given at creation. The backend shares each new tray with its caller and remembers it as last_,
 * so a test inspects the very object the application drives.
 */
#include "platform/desktop/testing/recording_tray.h"

namespace orvena::desktop::testing {

// The later initialisers read config_ because the parameter has been moved from; this relies on
// config_ being declared first.
RecordingTray::RecordingTray(TrayConfig config)
    : config_(std::move(config)), icon_(config_.icon), is_template_(config_.icon_is_template), tooltip_(config_.tooltip) {
  for (const MenuEntry& entry : config_.menu) {
    // Separators get no item. If an id occurs twice, emplace keeps the first entry.
    if (!entry.is_separator()) items_.emplace(entry.id, std::make_shared<RecordingMenuItem>(entry.id, entry.text));
  }
}

Status RecordingTray::set_icon(const Rgba& icon) {
  // The flag clears itself, so one call fails, the recorded icon stays, and the next call
  // succeeds.
  if (fail_next_set_icon) {
    fail_next_set_icon = false;
    return Error("the panel refused the icon");
  }
  icon_ = icon;
  return {};
}

Status RecordingTray::set_icon_as_template(bool is_template) {
  is_template_ = is_template;
  return {};
}

Status RecordingTray::set_tooltip(const std::string& tooltip) {
  tooltip_ = tooltip;
  return {};
}

void RecordingTray::set_shown(bool shown) {
  shown_ = shown;
  // Runs after shown_ is updated, so a callback asking is_shown() gets the new state.
  if (config_.on_shown_changed) config_.on_shown_changed(shown);
}

std::shared_ptr<MenuItem> RecordingTray::menu_item(const std::string& id) { return recorded_item(id); }

std::shared_ptr<RecordingMenuItem> RecordingTray::recorded_item(const std::string& id) {
  const auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second;
}

Expected<std::shared_ptr<Tray>> RecordingTrayBackend::create(TrayConfig config) {
  if (fail_create) return Error("no status area");
  last_ = std::make_shared<RecordingTray>(std::move(config));
  // Written directly rather than through set_shown(), so creation does not call on_shown_changed.
  last_->shown_ = shown_on_creation;
  return std::shared_ptr<Tray>(last_);
}

}  // namespace orvena::desktop::testing
