// The AppIndicator status item as a panel receives it, read by a stand-in
// status-notifier host on the test's own session bus: the icon theme path
// and icon name it announces, the files there (a template icon as a
// symbolic icon that GTK's icon loader — the one panels draw with — fills
// with whatever foreground colour it is given), icon changes, a refused
// icon, the title, the menu's entries and a click on one.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <set>

#include "common/testing/files.h"
#include "platform/desktop/ayatana_tray.h"
#include "platform/desktop/testing/bus_service.h"
#include "platform/desktop/testing/status_notifier_host.h"

namespace orvena::desktop::testing {
namespace {

namespace fs = std::filesystem;

Rgba mask(int size, const std::function<int(int x, int y)>& alpha) {
  Rgba icon{.width = size, .height = size, .pixels = {}};
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) icon.pixels.insert(icon.pixels.end(), {0, 0, 0, std::uint8_t(alpha(x, y))});
  }
  return icon;
}

// A ring and a disc, with smoothed edges, as the program's two states are.
int ring(int x, int y, bool filled) {
  const int d = std::abs(2 * x - 43) + std::abs(2 * y - 43);  // diamond distance, doubled
  if (d > 40) return d > 42 ? 0 : 21;
  if (filled || d >= 28) return d > 38 ? 212 : 255;
  return d >= 26 ? 212 : 0;
}
const Rgba kOff = mask(44, [](int x, int y) { return ring(x, y, false); });
const Rgba kOn = mask(44, [](int x, int y) { return ring(x, y, true); });

std::set<std::string> files_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) names.insert(entry.path().filename().string());
  return names;
}

// The icon as a panel draws it: looked up by name in the item's icon theme
// path and loaded as a symbolic icon in the panel's foreground colour.
void expect_drawn_in(const StatusNotifierHost::Item& item, const Rgba& shape, const GdkRGBA& foreground) {
  GtkIconTheme* theme = gtk_icon_theme_new();
  const char* path[] = {item.icon_theme_path.c_str()};
  gtk_icon_theme_set_search_path(theme, path, 1);
  GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, item.icon_name.c_str(), 44, GtkIconLookupFlags(0));
  ASSERT_NE(info, nullptr) << item.icon_name << " not found in " << item.icon_theme_path;
  EXPECT_TRUE(gtk_icon_info_is_symbolic(info));
  gboolean was_symbolic = FALSE;
  GError* error = nullptr;
  GdkPixbuf* drawn = gtk_icon_info_load_symbolic(info, &foreground, nullptr, nullptr, nullptr, &was_symbolic, &error);
  ASSERT_NE(drawn, nullptr) << error->message;
  EXPECT_TRUE(was_symbolic);
  ASSERT_EQ(gdk_pixbuf_get_width(drawn), 44);
  ASSERT_EQ(gdk_pixbuf_get_n_channels(drawn), 4);
  const int want[3] = {int(foreground.red * 255 + 0.5), int(foreground.green * 255 + 0.5),
                       int(foreground.blue * 255 + 0.5)};
  int wrong = 0;
  for (int y = 0; y < 44; ++y) {
    const guchar* row = gdk_pixbuf_get_pixels(drawn) + y * gdk_pixbuf_get_rowstride(drawn);
    for (int x = 0; x < 44; ++x) {
      const guchar* p = row + x * 4;
      bool right = std::abs(p[3] - shape.alpha(x, y)) <= 3;
      // Drawn premultiplied: a faint pixel's colour comes back in coarse steps.
      const int tolerance = p[3] > 0 ? 2 + 255 / p[3] : 0;
      for (int c = 0; c < 3 && p[3] > 0; ++c) right = right && std::abs(p[c] - want[c]) <= tolerance;
      if (!right && wrong++ < 5) {
        ADD_FAILURE() << "at " << x << "," << y << ": " << int(p[0]) << " " << int(p[1]) << " " << int(p[2]) << " "
                      << int(p[3]) << ", want alpha " << shape.alpha(x, y);
      }
    }
  }
  EXPECT_EQ(wrong, 0) << "pixels not in the foreground colour with the shape's alpha";
  g_object_unref(drawn);
  g_object_unref(info);
  g_object_unref(theme);
}

// The icon file GTK's own icon theme would draw for the fallback status
// icon: the one in the folders of `base` it searches, or "" when none.
std::string fallback_icon_name(const fs::path& base) {
  gchar** folders = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &folders, &count);
  std::string name;
  for (gint i = 0; i < count; ++i) {
    if (fs::path(folders[i]).parent_path() != base) continue;
    for (const std::string& file : files_in(folders[i])) name = fs::path(file).stem().string();
  }
  g_strfreev(folders);
  return name;
}

class StatusItemGui : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // This thread is the GTK thread.
    ASSERT_TRUE(g_main_context_acquire(nullptr));
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    host_ = std::make_unique<StatusNotifierHost>();
    ASSERT_TRUE(host_->owned());
  }
  void TearDown() override {
    tray_.reset();
    host_.reset();
    g_main_context_release(nullptr);
  }

  StatusNotifierHost::Address create(TrayConfig config) {
    auto tray = AyatanaTrayBackend().create(std::move(config));
    EXPECT_TRUE(tray) << tray.error().message();
    if (tray) tray_ = *tray;
    EXPECT_TRUE(spin_until([&] { return !host_->items().empty(); })) << "the item never registered";
    return host_->items().empty() ? StatusNotifierHost::Address{} : host_->items()[0];
  }
  StatusNotifierHost::Item read(const StatusNotifierHost::Address& address) {
    auto item = StatusNotifierHost::read_item(address);
    EXPECT_TRUE(item);
    return item.value_or(StatusNotifierHost::Item{});
  }

  orvena::testing::TemporaryFolder temporary_;
  const fs::path runtime_ = temporary_.path();
  std::unique_ptr<StatusNotifierHost> host_;
  std::shared_ptr<Tray> tray_;
};

constexpr GdkRGBA kWhite{1.0, 1.0, 1.0, 1.0};
constexpr GdkRGBA kInk{0.05, 0.07, 0.09, 1.0};

TEST_F(StatusItemGui, APanelGetsASymbolicIconInItsOwnColours) {
  const auto address = create({.id = "main", .icon = kOff, .icon_is_template = true, .tooltip = "ORVENA — coupé",
                               .menu = {{"toggle", "Activer"}}, .on_menu = [](const std::string&) {}});
  const auto off = read(address);
  EXPECT_EQ(off.status, "Active");
  EXPECT_EQ(off.title, "ORVENA — coupé");
  ASSERT_TRUE(off.icon_name.ends_with("-symbolic")) << off.icon_name;
  // Each image in a folder of its own, inside the item's private one.
  const fs::path folder = fs::path(off.icon_theme_path).parent_path();
  EXPECT_EQ(folder.parent_path(), runtime_);
  struct stat info {};
  ASSERT_EQ(stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(files_in(off.icon_theme_path), std::set<std::string>{off.icon_name + ".svg"});
  // A dark panel and a light one.
  expect_drawn_in(off, kOff, kWhite);
  expect_drawn_in(off, kOff, kInk);

  ASSERT_TRUE(tray_->set_icon(kOn));
  const auto on = read(address);
  EXPECT_NE(on.icon_name, off.icon_name);  // panels cache icons by name
  EXPECT_TRUE(on.icon_name.ends_with("-symbolic")) << on.icon_name;
  EXPECT_EQ(fs::path(on.icon_theme_path).parent_path(), folder);
  EXPECT_EQ(files_in(folder), std::set<std::string>{fs::path(on.icon_theme_path).filename()});
  EXPECT_EQ(files_in(on.icon_theme_path), std::set<std::string>{on.icon_name + ".svg"});
  expect_drawn_in(on, kOn, kWhite);

  Rgba damaged = kOff;
  damaged.pixels.resize(damaged.pixels.size() - 4);
  EXPECT_FALSE(tray_->set_icon(damaged));
  EXPECT_EQ(read(address).icon_name, on.icon_name);
  EXPECT_EQ(files_in(folder), std::set<std::string>{fs::path(on.icon_theme_path).filename()});

  tray_.reset();
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(StatusItemGui, AnIconWithColoursGoesAsItIs) {
  Rgba coloured = kOn;
  for (std::size_t i = 0; i < coloured.pixels.size(); i += 4) coloured.pixels[i] = 200;  // red where drawn
  const auto address = create({.id = "main", .icon = coloured, .icon_is_template = false, .tooltip = "t",
                               .menu = {}, .on_menu = [](const std::string&) {}});
  const auto plain = read(address);
  EXPECT_FALSE(plain.icon_name.ends_with("-symbolic")) << plain.icon_name;
  const fs::path file = fs::path(plain.icon_theme_path) / (plain.icon_name + ".png");
  GdkPixbuf* drawn = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  ASSERT_NE(drawn, nullptr) << file;
  const guchar* centre = gdk_pixbuf_get_pixels(drawn) + 21 * gdk_pixbuf_get_rowstride(drawn) + 21 * 4;
  EXPECT_EQ((std::array<int, 4>{centre[0], centre[1], centre[2], centre[3]}), (std::array<int, 4>{200, 0, 0, 255}));
  g_object_unref(drawn);

  // Made a template later: the same shape goes again as a symbolic icon.
  ASSERT_TRUE(tray_->set_icon_as_template(true));
  const auto symbolic = read(address);
  EXPECT_TRUE(symbolic.icon_name.ends_with("-symbolic")) << symbolic.icon_name;
  EXPECT_EQ(files_in(symbolic.icon_theme_path), std::set<std::string>{symbolic.icon_name + ".svg"});
  expect_drawn_in(symbolic, kOn, kWhite);
}

TEST_F(StatusItemGui, ThePanelShowsTheMenuAndReportsClicks) {
  std::vector<std::string> clicked;
  const auto address = create({.id = "main", .icon = kOff, .icon_is_template = true, .tooltip = "t",
                               .menu = {{"toggle", "Activer la réduction de bruit"},
                                        MenuEntry::separator(),
                                        {"quit", "Quitter ORVENA"}},
                               .on_menu = [&](const std::string& id) { clicked.push_back(id); }});
  const auto item = read(address);
  ASSERT_FALSE(item.menu_path.empty());
  const auto labels = [&] {
    std::vector<std::string> seen;
    for (const auto& entry : StatusNotifierHost::read_menu(address, item.menu_path).value_or(std::vector<StatusNotifierHost::MenuEntry>{})) {
      seen.push_back(entry.separator ? "—" : entry.label);
    }
    return seen;
  };
  EXPECT_EQ(labels(), (std::vector<std::string>{"Activer la réduction de bruit", "—", "Quitter ORVENA"}));

  ASSERT_TRUE(tray_->menu_item("toggle")->set_text("Couper la réduction de bruit"));
  EXPECT_TRUE(spin_until([&] { return labels().front() == "Couper la réduction de bruit"; }));

  const auto entries = StatusNotifierHost::read_menu(address, item.menu_path).value_or(std::vector<StatusNotifierHost::MenuEntry>{});
  ASSERT_EQ(entries.size(), 3u);
  ASSERT_TRUE(StatusNotifierHost::click(address, item.menu_path, entries[2].id));
  EXPECT_TRUE(spin_until([&] { return !clicked.empty(); }));
  EXPECT_EQ(clicked, std::vector<std::string>{"quit"});
}

// Icons change within a second of each other at start-up (the page reports
// its state as soon as it loads): a panel that read the item's folder a
// moment before must still find each new icon, never a missing image.
TEST_F(StatusItemGui, APanelThatKeepsItsIconThemeFindsEachNewIcon) {
  const auto address = create({.id = "main", .icon = kOff, .icon_is_template = true, .tooltip = "t", .menu = {},
                               .on_menu = [](const std::string&) {}});
  PanelIcons panel;
  EXPECT_TRUE(panel.finds(read(address)));
  for (const Rgba* icon : {&kOff, &kOn, &kOff}) {
    ASSERT_TRUE(tray_->set_icon(*icon));
    const auto item = read(address);
    EXPECT_TRUE(panel.finds(item)) << item.icon_name << " in " << item.icon_theme_path;
  }
}

// Without a StatusNotifier host the indicator falls back to an X11 tray
// icon, drawn from GTK's own icon theme: each new icon is found there at
// once, and the theme keeps only the folder of the icon shown.
TEST_F(StatusItemGui, WithoutAPanelTheFallbackIconIsFoundAtOnce) {
  host_.reset();
  std::vector<bool> shown_changes;
  auto created = AyatanaTrayBackend().create({.id = "main", .icon = kOff, .icon_is_template = true, .tooltip = "t",
                                           .menu = {}, .on_menu = [](const std::string&) {},
                                           .on_shown_changed = [&](bool shown) { shown_changes.push_back(shown); }});
  ASSERT_TRUE(created) << created.error().message();
  tray_ = std::move(*created);
  EXPECT_FALSE(tray_->is_shown());
  // The item's private folder, once the fallback icon draws from it.
  fs::path base;
  ASSERT_TRUE(spin_until([&] {
    for (const auto& entry : fs::directory_iterator(runtime_)) {
      if (!fallback_icon_name(entry.path()).empty()) base = entry.path();
    }
    return !base.empty();
  })) << "the fallback icon never came";
  for (const Rgba* icon : {&kOn, &kOff}) {
    ASSERT_TRUE(tray_->set_icon(*icon));
    const std::string name = fallback_icon_name(base);
    ASSERT_FALSE(name.empty());
    GtkIconInfo* found = gtk_icon_theme_lookup_icon(gtk_icon_theme_get_default(), name.c_str(), 22, GtkIconLookupFlags(0));
    EXPECT_NE(found, nullptr) << name;
    if (found != nullptr) g_object_unref(found);
  }
  EXPECT_FALSE(tray_->is_shown()) << "no panel and no X11 tray here";
  EXPECT_TRUE(shown_changes.empty());
  tray_.reset();
  EXPECT_EQ(fallback_icon_name(base), "") << "the folders leave GTK's icon theme with the item";
}

// Whether a panel shows the item follows the panel: registered, gone, back.
TEST_F(StatusItemGui, ThePanelComingAndGoingIsTold) {
  std::vector<bool> shown_changes;
  create({.id = "main", .icon = kOff, .icon_is_template = true, .tooltip = "t", .menu = {},
          .on_menu = [](const std::string&) {},
          .on_shown_changed = [&](bool shown) { shown_changes.push_back(shown); }});
  EXPECT_TRUE(spin_until([&] { return tray_->is_shown(); }));
  host_.reset();
  EXPECT_TRUE(spin_until([&] { return !tray_->is_shown(); })) << "the panel went away";
  host_ = std::make_unique<StatusNotifierHost>();
  ASSERT_TRUE(host_->owned());
  EXPECT_TRUE(spin_until([&] { return tray_->is_shown(); })) << "a panel came back";
  EXPECT_TRUE(spin_until([&] { return !host_->items().empty(); }));
  EXPECT_EQ(shown_changes.back(), true);
  EXPECT_NE(std::find(shown_changes.begin(), shown_changes.end(), false), shown_changes.end());
}

}  // namespace
}  // namespace orvena::desktop::testing
