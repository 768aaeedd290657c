/*
 * Plays the watcher and the panel for status items over D-Bus. Registrations arrive in answer(),
 * which adds them to the mutex-guarded items_ and announces them; items() hands out a copy. From
 * there the steps build on each other: an address goes to read_item(), the menu path it returns
 * goes to read_menu(), and an entry id from that goes to click(). Those three keep no state and
 * report a failed call as an empty result or false. PanelIcons separately checks whether an item's
 * icon name can be found in a GTK icon theme.
 */
#include "platform/desktop/testing/status_notifier_host.h"

namespace orvena::desktop::testing {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kItem = "org.kde.StatusNotifierItem";
constexpr const char* kMenu = "com.canonical.dbusmenu";

constexpr const char* kIntrospection = R"(<node><interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface></node>)";

// Tries a string first and then an object path, since a menu's location may be sent as type "o". A
// missing key or another type gives an empty string. The lookup borrows from the dictionary, and
// the return makes a copy that outlives it.
std::string string_member(GVariant* dictionary, const char* key) {
  const char* value = nullptr;
  if (g_variant_lookup(dictionary, key, "&s", &value) || g_variant_lookup(dictionary, key, "&o", &value)) return value;
  return {};
}

}  // namespace

StatusNotifierHost::StatusNotifierHost() {
  service_ = std::make_unique<BusService>(
      kWatcher, "/StatusNotifierWatcher", kIntrospection,
      BusService::Handlers{
          .method = [this](const BusCall& call) { answer(call); },
          .property = [this](const std::string& name) -> GVariant* {
            if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
            if (name == "ProtocolVersion") return g_variant_new_int32(0);
            if (name != "RegisteredStatusNotifierItems") return nullptr;
            GVariantBuilder names;
            g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
            // Each entry is the bus name and path run together: ":1.7" and "/StatusNotifierItem"
            // become ":1.7/StatusNotifierItem". items() takes the lock itself, so this handler
            // must not be entered with mutex_ held.
            for (const Address& item : items()) g_variant_builder_add(&names, "s", (item.bus_name + item.path).c_str());
            return g_variant_builder_end(&names);
          },
      });
}

void StatusNotifierHost::answer(const BusCall& call) {
  if (call.method == "RegisterStatusNotifierItem") {
    const char* service = nullptr;
    // From sender ":1.7", the argument "/demo/Item" gives the address {":1.7", "/demo/Item"},
    // while "demo.Item" gives {"demo.Item", "/StatusNotifierItem"}.
    g_variant_get(call.parameters, "(&s)", &service);
    // The item names either its object path (at the caller) or its bus name.
    Address address = service[0] == '/' ? Address{call.sender, service} : Address{service, "/StatusNotifierItem"};
    {
      // The lock covers the append alone and is released before the signal, so a listener that
      // asks for the list at once does not wait on it. An address registered twice is listed
      // twice.
      std::lock_guard lock(mutex_);
      items_.push_back(address);
    }
    service_->emit(kWatcher, "StatusNotifierItemRegistered",
                   g_variant_new("(s)", (address.bus_name + address.path).c_str()));
  }
  // Sent for both register methods, with null meaning an empty result. An item is already in the
  // list when its caller gets this reply.
  g_dbus_method_invocation_return_value(call.invocation, nullptr);
}

std::vector<StatusNotifierHost::Address> StatusNotifierHost::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

std::optional<StatusNotifierHost::Item> StatusNotifierHost::read_item(const Address& item) {
  GVariant* reply = call_and_wait(item.bus_name.c_str(), item.path.c_str(), "org.freedesktop.DBus.Properties",
                                  "GetAll", g_variant_new("(s)", kItem), G_VARIANT_TYPE("(a{sv})"));
  // No reply means no item at all; an item that answers but lacks a property comes back with that
  // field empty.
  if (reply == nullptr) return std::nullopt;
  GVariant* properties = g_variant_get_child_value(reply, 0);
  Item read{.id = string_member(properties, "Id"),
            .status = string_member(properties, "Status"),
            .title = string_member(properties, "Title"),
            .icon_theme_path = string_member(properties, "IconThemePath"),
            .icon_name = string_member(properties, "IconName"),
            .menu_path = string_member(properties, "Menu")};
  g_variant_unref(properties);
  g_variant_unref(reply);
  return read;
}

std::optional<std::vector<StatusNotifierHost::MenuEntry>> StatusNotifierHost::read_menu(const Address& item,
                                                                                        const std::string& menu_path) {
  // An empty name list asks dbusmenu for all properties. In the call below, parent 0 is the menu's
  // root and depth 1 stops at its direct children, so submenus are not opened up.
  const char* no_properties[] = {nullptr};
  GVariant* reply = call_and_wait(item.bus_name.c_str(), menu_path.c_str(), kMenu, "GetLayout",
                                  g_variant_new("(ii^as)", 0, 1, no_properties), G_VARIANT_TYPE("(u(ia{sv}av))"));
  if (reply == nullptr) return std::nullopt;
  // The reply is (revision, root) and the root is (id, properties, children), hence child 1 here
  // and child 2 next.
  GVariant* root = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<MenuEntry> entries;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Children come as an array of variants, so each is unboxed before its fields are read. Each
    // of the three getters returns a reference of its own, released at the end of the turn.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    GVariant* properties = g_variant_get_child_value(child, 1);
    MenuEntry entry;
    g_variant_get_child(child, 0, "i", &entry.id);
    entry.separator = string_member(properties, "type") == "separator";
    entry.label = string_member(properties, "label");
    // An entry without "enabled" counts as enabled. The lookup writes a gboolean, which is wider
    // than bool, so it needs a variable of its own instead of entry.enabled.
    gboolean enabled = TRUE;
    if (g_variant_lookup(properties, "enabled", "b", &enabled)) entry.enabled = enabled != FALSE;
    entries.push_back(entry);
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return entries;
}

bool StatusNotifierHost::click(const Address& item, const std::string& menu_path, int entry_id) {
  // The arguments are the entry id, the event name, a data variant that the signature requires,
  // and a timestamp of 0. True means that the call was answered; it says nothing about what the
  // entry then did.
  GVariant* reply = call_and_wait(item.bus_name.c_str(), menu_path.c_str(), kMenu, "Event",
                                  g_variant_new("(isvu)", entry_id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

PanelIcons::~PanelIcons() {
  if (theme_ != nullptr) g_object_unref(theme_);
}

bool PanelIcons::finds(const StatusNotifierHost::Item& item) {
  // The theme is kept while the path stays the same, so what it has cached carries over between
  // calls. The null check matters on the first call, when an empty path would equal path_ and no
  // theme would be made.
  if (theme_ == nullptr || item.icon_theme_path != path_) {
    if (theme_ != nullptr) g_object_unref(theme_);
    theme_ = gtk_icon_theme_new();
    path_ = item.icon_theme_path;
    const char* search[] = {path_.c_str()};
    // Replaces the default search folders instead of adding to them, so an icon of that name in
    // the system's folders does not count.
    gtk_icon_theme_set_search_path(theme_, search, 1);
  }
  // Lets a kept theme notice folder changes since the previous lookup.
  gtk_icon_theme_rescan_if_needed(theme_);
  GtkIconInfo* found = gtk_icon_theme_lookup_icon(theme_, item.icon_name.c_str(), 22, GtkIconLookupFlags(0));
  if (found == nullptr) return false;
  g_object_unref(found);
  return true;
}

}  // namespace orvena::desktop::testing
