#include "app/tray_state.h"

#include <functional>
#include <mutex>
#include <vector>

#include "app/lifecycle.h"
#include "app/tray_icons.h"

namespace orvena::app {
namespace {

std::vector<desktop::MenuEntry> status_menu(std::string toggle_text) {
  return {{"toggle", std::move(toggle_text)},
          desktop::MenuEntry::separator(),
          {"show", std::string(kShowText)},
          {"about", std::string(kAboutText)},
          {"quit", std::string(kQuitText)}};
}

std::function<void(const std::string&)> menu_handler(std::weak_ptr<desktop::AppHandle> app) {
  return [app = std::move(app)](const std::string& id) {
    if (auto handle = app.lock()) on_menu_event(*handle, id);
  };
}

// The status item's menu wherever it is offered: on the status item, and in
// the main window while no panel shows the item (a desktop without a status
// area, or one whose panel went away), so that "Quitter ORVENA" and the rest
// stay within reach. The window's copy quits on Ctrl+Q too, a key it keeps
// at all times. As the managed on/off entry, it keeps both copies' text in
// step with the page. The page hears whether a panel shows the item
// ("tray-shown"), from the start and at each change: its hint on closing the
// window says where ORVENA stays, or how to get it back where nothing shows.
class StatusMenu final : public desktop::MenuItem {
 public:
  explicit StatusMenu(std::weak_ptr<desktop::AppHandle> app) : app_(std::move(app)) {}

  void attach(std::shared_ptr<desktop::MenuItem> tray_toggle, bool tray_shown) {
    {
      std::lock_guard lock(mutex_);
      tray_toggle_ = std::move(tray_toggle);
      tray_shown_ = tray_shown;
    }
    offer_in_window();
    tell_page(tray_shown);
  }

  const std::string& id() const override { return id_; }

  Status set_text(const std::string& text) override {
    std::shared_ptr<desktop::MenuItem> tray_toggle;
    {
      std::lock_guard lock(mutex_);
      toggle_text_ = text;
      tray_toggle = tray_toggle_;
    }
    Status set = tray_toggle ? tray_toggle->set_text(text) : Status{};
    offer_in_window();
    return set;
  }

  void set_tray_shown(bool shown) {
    {
      std::lock_guard lock(mutex_);
      tray_shown_ = shown;
    }
    offer_in_window();
    tell_page(shown);
  }

 private:
  // Sent before the page listens, the event waits for it.
  void tell_page(bool tray_shown) {
    if (const auto app = app_.lock()) (void)app->emit("tray-shown", tray_shown ? "true" : "false");
  }

  void offer_in_window() {
    const auto app = app_.lock();
    const auto window = app ? app->window(kMainWindow) : nullptr;
    if (!window) return;
    desktop::WindowMenu menu;
    bool tray_shown = false;
    {
      std::lock_guard lock(mutex_);
      menu.entries = status_menu(toggle_text_);
      tray_shown = tray_shown_;
    }
    menu.entries.back().shortcut = "<Control>q";
    menu.on_menu = menu_handler(app_);
    window->set_menu(std::move(menu), !tray_shown);
  }

  const std::string id_ = "toggle";
  std::weak_ptr<desktop::AppHandle> app_;
  std::mutex mutex_;  // guards the members below
  std::shared_ptr<desktop::MenuItem> tray_toggle_;
  std::string toggle_text_{kToggleOffText};
  bool tray_shown_ = false;
};

}  // namespace

Status build_status_item(const std::shared_ptr<desktop::AppHandle>& app) {
  auto icon = desktop::decode_png(tray_icon_off_png());
  if (!icon) return std::move(icon).error();
  auto menu = std::make_shared<StatusMenu>(app);
  desktop::TrayConfig config{
      .id = std::string(kTrayId),
      .icon = std::move(*icon),
      .icon_is_template = true,
      .tooltip = std::string(kTooltipOff),
      .menu = status_menu(std::string(kToggleOffText)),
      .menu_on_left_click = true,
      .on_menu = menu_handler(app),
      .on_shown_changed = [menu](bool shown) { menu->set_tray_shown(shown); },
  };
  auto tray = app->tray_backend().create(std::move(config));
  if (!tray) return std::move(tray).error();
  menu->attach((*tray)->menu_item("toggle"), (*tray)->is_shown());
  (void)app->state().manage(std::string(kToggleItemState), std::shared_ptr<desktop::MenuItem>(std::move(menu)));
  app->register_tray(std::move(*tray));
  return {};
}

void on_menu_event(desktop::AppHandle& app, std::string_view id) {
  if (id == "show") {
    show_main_window(app);
  } else if (id == "about") {
    show_main_window(app);
    (void)app.emit("show-about", "null");
  } else if (id == "toggle") {
    (void)app.emit("tray-toggle", "null");
  } else if (id == "quit") {
    app.exit(0);
  }
}

Status update_tray_state_with_icon(desktop::AppHandle& app, bool on, std::span<const std::uint8_t> icon_png) {
  if (const auto tray = app.tray(kTrayId)) {
    auto icon = desktop::decode_png(icon_png);
    if (!icon) return std::move(icon).error();
    if (Status set = tray->set_icon(*icon); !set) return set;
    (void)tray->set_icon_as_template(true);
    (void)tray->set_tooltip(std::string(on ? kTooltipOn : kTooltipOff));
  }
  if (const auto toggle = app.state().get<desktop::MenuItem>(kToggleItemState)) {
    (void)toggle->set_text(std::string(on ? kToggleOnText : kToggleOffText));
  }
  return {};
}

Status update_tray_state(desktop::AppHandle& app, bool on) {
  return update_tray_state_with_icon(app, on, on ? tray_icon_on_png() : tray_icon_off_png());
}

}  // namespace orvena::app
