#include "app/tray_state.h"

#include "app/lifecycle.h"
#include "app/tray_icons.h"

namespace orvena::app {

Status build_status_item(const std::shared_ptr<desktop::AppHandle>& app) {
  auto icon = desktop::decode_png(tray_icon_off_png());
  if (!icon) return std::move(icon).error();
  std::weak_ptr<desktop::AppHandle> weak = app;
  desktop::TrayConfig config{
      .id = std::string(kTrayId),
      .icon = std::move(*icon),
      .icon_is_template = true,
      .tooltip = std::string(kTooltipOff),
      .menu = {{"toggle", std::string(kToggleOffText)},
               desktop::MenuEntry::separator(),
               {"show", std::string(kShowText)},
               {"about", std::string(kAboutText)},
               {"quit", std::string(kQuitText)}},
      .menu_on_left_click = true,
      .on_menu = [weak](const std::string& id) {
        if (auto app = weak.lock()) on_menu_event(*app, id);
      },
  };
  auto tray = app->tray_backend().create(std::move(config));
  if (!tray) return std::move(tray).error();
  (void)app->state().manage(std::string(kToggleItemState), (*tray)->menu_item("toggle"));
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
