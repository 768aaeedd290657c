// A stand-in for a panel's status-notifier host on the test's session bus:
// it owns the watcher's name and takes the status items' registrations, and
// reads an item as a panel does — its properties (icon theme path, icon
// name, title, status, menu) and its menu's entries over dbusmenu — and
// clicks a menu entry as the user would. The reads run on the GTK thread,
// which keeps turning while the item answers from it.
//
//   StatusNotifierHost host;
//   ... create the status item ...
//   ASSERT_TRUE(spin_until([&] { return !host.items().empty(); }));
//   auto item = StatusNotifierHost::read_item(host.items()[0]);   // item->icon_name ...
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/testing/bus_service.h"

namespace orvena::desktop::testing {

class StatusNotifierHost {
 public:
  StatusNotifierHost();

  bool owned() const { return service_->owned(); }

  // Where a registered item answers.
  struct Address {
    std::string bus_name;
    std::string path;
  };
  std::vector<Address> items() const;

  struct Item {
    std::string id, status, title, icon_theme_path, icon_name, menu_path;
  };
  static std::optional<Item> read_item(const Address& item);

  struct MenuEntry {
    int id = 0;
    bool separator = false;
    std::string label;
    bool enabled = true;
  };
  // The top level of the item's menu; none when it cannot be read.
  static std::optional<std::vector<MenuEntry>> read_menu(const Address& item, const std::string& menu_path);
  static bool click(const Address& item, const std::string& menu_path, int entry_id);

 private:
  void answer(const BusCall& call);

  mutable std::mutex mutex_;
  std::vector<Address> items_;
  std::unique_ptr<BusService> service_;
};

// An item's icons as a panel that keeps one icon theme per item finds them,
// as GTK panels do: the theme's search path follows the item's icon theme
// path, and each new icon name is looked up in it. Icon themes read a
// folder's listing once and again only when it changed in an earlier second
// than their last look, so a file added since may go unseen. GTK thread.
class PanelIcons {
 public:
  PanelIcons() = default;
  ~PanelIcons();
  PanelIcons(const PanelIcons&) = delete;
  PanelIcons& operator=(const PanelIcons&) = delete;
  // Whether the panel finds the item's icon; it draws a missing image if not.
  bool finds(const StatusNotifierHost::Item& item);

 private:
  GtkIconTheme* theme_ = nullptr;
  std::string path_;
};

}  // namespace orvena::desktop::testing
