// A status-item backend for tests: records every tray it creates and every
// change, and can be told to fail the next icon change or the creation. Its
// items are shown on a panel unless the backend or the test says otherwise.
#pragma once

#include <map>
#include <mutex>

#include "platform/desktop/tray.h"

namespace orvena::desktop::testing {

class RecordingMenuItem final : public MenuItem {
 public:
  RecordingMenuItem(std::string id, std::string text) : id_(std::move(id)), text_(std::move(text)) {}
  const std::string& id() const override { return id_; }
  Status set_text(const std::string& text) override {
    text_ = text;
    return {};
  }
  const std::string& text() const { return text_; }

 private:
  std::string id_;
  std::string text_;
};

class RecordingTray final : public Tray {
 public:
  explicit RecordingTray(TrayConfig config);
  const std::string& id() const override { return config_.id; }
  Status set_icon(const Rgba& icon) override;
  Status set_icon_as_template(bool is_template) override;
  Status set_tooltip(const std::string& tooltip) override;
  std::shared_ptr<MenuItem> menu_item(const std::string& id) override;
  bool is_shown() const override { return shown_; }

  const TrayConfig& config() const { return config_; }  // as created
  const Rgba& icon() const { return icon_; }
  bool icon_is_template() const { return is_template_; }
  const std::string& tooltip() const { return tooltip_; }
  std::shared_ptr<RecordingMenuItem> recorded_item(const std::string& id);
  // The user picks an entry.
  void activate(const std::string& id) { config_.on_menu(id); }
  // A panel starts or stops showing the item.
  void set_shown(bool shown);

  bool fail_next_set_icon = false;

 private:
  friend class RecordingTrayBackend;
  TrayConfig config_;
  Rgba icon_;
  bool is_template_;
  std::string tooltip_;
  bool shown_ = true;
  std::map<std::string, std::shared_ptr<RecordingMenuItem>> items_;
};

class RecordingTrayBackend final : public TrayBackend {
 public:
  Expected<std::shared_ptr<Tray>> create(TrayConfig config) override;
  std::shared_ptr<RecordingTray> last() const { return last_; }
  bool fail_create = false;
  bool shown_on_creation = true;

 private:
  std::shared_ptr<RecordingTray> last_;
};

}  // namespace orvena::desktop::testing
