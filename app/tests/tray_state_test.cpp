/*
 * Builds the status item on the in-memory application and drives it from both sides. The page's
 * on/off state comes in through update_tray_state and has to reach icon, tooltip and toggle entry;
 * menu clicks go out as window requests, events or an exit code. The toggle entry is kept in the
 * managed state, where an update finds it. The window carries a copy of the menu, shown only while
 * no panel shows the item. The icons are also decoded and checked pixel by pixel.
 */
#include "app/tray_state.h"

#include <gtest/gtest.h>

#include "app/tests/shell_fixture.h"
#include "app/tray_icons.h"

namespace orvena::app {
namespace {

using desktop::Rgba;
using desktop::testing::RecordingTray;
using testing::ShellFixture;

// A PNG that can't be decoded records a failure and yields an empty image, so the test goes on
// without reading a result that isn't there.
Rgba decoded(std::span<const std::uint8_t> png) {
  auto image = desktop::decode_png(png);
  EXPECT_TRUE(image) << image.error().message();
  return image ? *image : Rgba{};
}

// A built status item with its window. The window is added before building, and the events sent up
// to the end of building are counted, so that the first "tray-shown" stays out of new_events.
struct TrayFixture : ShellFixture {
  TrayFixture() {
    main = app->add_window();
    EXPECT_TRUE(build_status_item(app));
    tray = app->recording_trays().last();
    built_events = app->events().size();
  }
  // The events sent since the status item was built.
  std::vector<desktop::testing::EmittedEvent> new_events() const {
    const auto all = app->events();
    return {all.begin() + static_cast<std::ptrdiff_t>(built_events), all.end()};
  }
  std::shared_ptr<desktop::testing::FakeWindow> main;
  std::shared_ptr<RecordingTray> tray;
  std::size_t built_events = 0;
};

TEST(StatusItem, BuiltOffWithItsMenu) {
  TrayFixture f;
  ASSERT_NE(f.tray, nullptr);
  EXPECT_EQ(f.app->tray("main"), f.tray);
  const auto& config = f.tray->config();
  EXPECT_EQ(config.id, "main");
  EXPECT_TRUE(config.icon_is_template);
  EXPECT_TRUE(config.menu_on_left_click);
  EXPECT_EQ(config.tooltip, "ORVENA — réduction de bruit coupée");
  EXPECT_EQ(config.icon, decoded(tray_icon_off_png()));
  std::vector<std::pair<std::string, std::string>> menu;
  for (const auto& entry : config.menu) {
    menu.emplace_back(entry.id, entry.text);
    EXPECT_TRUE(entry.enabled);
  }
  EXPECT_EQ(menu, (std::vector<std::pair<std::string, std::string>>{
                      {"toggle", "Activer la réduction de bruit"},
                      {"", ""},  // the separator
                      {"show", "Ouvrir ORVENA"},
                      {"about", "À propos de ORVENA"},
                      {"quit", "Quitter ORVENA"}}));
  // The managed on/off entry changes the status item's.
  const auto toggle = f.app->state().get<desktop::MenuItem>(kToggleItemState);
  ASSERT_NE(toggle, nullptr);
  EXPECT_EQ(toggle->id(), "toggle");
  // Set through the managed entry and read back through the tray: both have to lead to the same
  // entry, or an update would change a text the menu doesn't show.
  ASSERT_TRUE(toggle->set_text("Couper la réduction de bruit"));
  EXPECT_EQ(f.tray->recorded_item("toggle")->text(), "Couper la réduction de bruit");
  // A panel shows the item: the window keeps its menu to itself.
  EXPECT_FALSE(f.main->menu_shown());
}

// The window's copy of the status item's menu: its entries' ids and texts
// ("—" a separator) and their shortcuts.
std::vector<std::string> window_menu(const desktop::testing::FakeWindow& window) {
  // An entry with a shortcut reads "quit: Quitter ORVENA <Control>q". The menu is read whether or
  // not the window shows it.
  std::vector<std::string> entries;
  for (const auto& entry : window.menu().entries) {
    entries.push_back(entry.is_separator() ? "—" : entry.id + ": " + entry.text + (entry.shortcut.empty() ? "" : " " + entry.shortcut));
  }
  return entries;
}

TEST(StatusItem, WhileNoPanelShowsItTheWindowOffersItsMenu) {
  ShellFixture shell;
  auto main = shell.app->add_window();
  shell.app->recording_trays().shown_on_creation = false;
  ASSERT_TRUE(build_status_item(shell.app));
  auto tray = shell.app->recording_trays().last();
  EXPECT_TRUE(main->menu_shown());
  EXPECT_EQ(window_menu(*main), (std::vector<std::string>{"toggle: Activer la réduction de bruit", "—",
                                                          "show: Ouvrir ORVENA", "about: À propos de ORVENA",
                                                          "quit: Quitter ORVENA <Control>q"}));

  // The page's state reaches both copies.
  ASSERT_TRUE(update_tray_state(*shell.app, true));
  EXPECT_EQ(window_menu(*main).front(), "toggle: Couper la réduction de bruit");
  EXPECT_EQ(tray->recorded_item("toggle")->text(), "Couper la réduction de bruit");

  // A panel comes, and goes again: the window's menu follows, with the text
  // of the moment; its shortcut stays either way.
  tray->set_shown(true);
  // Hiding takes away only the display: the entries stay with the window, which is why they can
  // still be read on the next line.
  EXPECT_FALSE(main->menu_shown());
  EXPECT_EQ(window_menu(*main).back(), "quit: Quitter ORVENA <Control>q");
  tray->set_shown(false);
  EXPECT_TRUE(main->menu_shown());
  EXPECT_EQ(window_menu(*main).front(), "toggle: Couper la réduction de bruit");
}

// The page says where ORVENA stays once its window is closed: it hears
// whether a panel shows the status item when the item is built, and each
// time a panel comes or goes.
TEST(StatusItem, ThePageHearsWhetherAPanelShowsIt) {
  // The expected news mirrors the starting state: an item shown at first tells true, false, true,
  // a hidden one false, true, false. The exact comparison also catches a message too many.
  for (const bool shown_at_start : {true, false}) {
    ShellFixture shell;
    shell.app->add_window();
    shell.app->recording_trays().shown_on_creation = shown_at_start;
    ASSERT_TRUE(build_status_item(shell.app));
    auto tray = shell.app->recording_trays().last();
    tray->set_shown(!shown_at_start);
    tray->set_shown(shown_at_start);
    ASSERT_TRUE(update_tray_state(*shell.app, true));  // the page's state is no news of the panel
    std::vector<std::string> told;
    for (const auto& e : shell.app->events()) told.push_back(e.event + " " + e.payload_json);
    const std::string at_start = shown_at_start ? "true" : "false";
    const std::string changed = shown_at_start ? "false" : "true";
    EXPECT_EQ(told, (std::vector<std::string>{"tray-shown " + at_start, "tray-shown " + changed,
                                              "tray-shown " + at_start}));
  }
}

// Compares the two paths with each other, on separate applications; MenuEvents holds the fixed
// results for the tray's path. The window's handler is called directly, so it answers here
// although a panel shows the item and the window's menu is hidden.
TEST(StatusItem, TheWindowsMenuDoesWhatTheStatusItemsDoes) {
  for (const char* id : {"show", "about", "toggle", "quit", "unknown"}) {
    TrayFixture by_tray;
    TrayFixture by_window;
    by_tray.tray->activate(id);
    by_window.main->menu().on_menu(id);
    EXPECT_EQ(by_window.main->requests(), by_tray.main->requests()) << id;
    std::vector<std::string> tray_events, window_events;
    for (const auto& e : by_tray.new_events()) tray_events.push_back(e.event + " " + e.payload_json);
    for (const auto& e : by_window.new_events()) window_events.push_back(e.event + " " + e.payload_json);
    EXPECT_EQ(window_events, tray_events) << id;
    EXPECT_EQ(by_window.app->exit_code.load(), by_tray.app->exit_code.load()) << id;
  }
}

TEST(StatusItem, FailsWhenThePanelRefusesIt) {
  ShellFixture shell;
  shell.app->recording_trays().fail_create = true;
  const Status built = build_status_item(shell.app);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), "no status area");
  EXPECT_EQ(shell.app->tray("main"), nullptr);
}

// The first step is repeated, so an update to the state already set has to succeed and change
// nothing. The template flag is checked each time because a new icon must not lose it.
TEST(UpdateTrayState, FollowsThePage) {
  TrayFixture f;
  const Rgba on = decoded(tray_icon_on_png());
  const Rgba off = decoded(tray_icon_off_png());
  const struct {
    bool on;
    const Rgba& icon;
    const char* tooltip;
    const char* toggle;
  } steps[] = {
      {true, on, "ORVENA — réduction de bruit active", "Couper la réduction de bruit"},
      {true, on, "ORVENA — réduction de bruit active", "Couper la réduction de bruit"},
      {false, off, "ORVENA — réduction de bruit coupée", "Activer la réduction de bruit"},
      {true, on, "ORVENA — réduction de bruit active", "Couper la réduction de bruit"},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(update_tray_state(*f.app, step.on));
    EXPECT_EQ(f.tray->icon(), step.icon);
    EXPECT_TRUE(f.tray->icon_is_template());
    EXPECT_EQ(f.tray->tooltip(), step.tooltip);
    EXPECT_EQ(f.tray->recorded_item("toggle")->text(), step.toggle);
  }
  EXPECT_TRUE(f.main->requests().empty());  // the window is never shown for it
}

TEST(UpdateTrayState, ABadIconChangesNothing) {
  TrayFixture f;
  // Cut after 60 bytes: the 8-byte signature and the 25-byte IHDR chunk end at 33 and are intact,
  // so the data begins as a PNG and breaks off in what follows.
  const std::vector<std::uint8_t> corrupt(tray_icon_on_png().begin(), tray_icon_on_png().begin() + 60);
  const Status damaged = update_tray_state_with_icon(*f.app, true, corrupt);
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().message().find("invalid PNG image"), std::string::npos) << damaged.error().message();

  f.tray->fail_next_set_icon = true;
  const Status refused = update_tray_state(*f.app, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the panel refused the icon");

  // After both failures everything still reads off. The icon therefore has to be set before
  // tooltip and entry: the other way round, a refused icon would leave the texts saying active.
  EXPECT_EQ(f.tray->icon(), decoded(tray_icon_off_png()));
  EXPECT_EQ(f.tray->tooltip(), "ORVENA — réduction de bruit coupée");
  EXPECT_EQ(f.tray->recorded_item("toggle")->text(), "Activer la réduction de bruit");
}

TEST(UpdateTrayState, WithoutTheItemOnlyTheTextChanges) {
  ShellFixture shell;
  // No status item is built here, so the entry is put into the state by hand, as
  // desktop::MenuItem, the type under which it is looked up.
  auto toggle = std::make_shared<desktop::testing::RecordingMenuItem>("toggle", "Activer la réduction de bruit");
  (void)shell.app->state().manage(std::string(kToggleItemState), std::shared_ptr<desktop::MenuItem>(toggle));
  ASSERT_TRUE(update_tray_state(*shell.app, true));
  EXPECT_EQ(toggle->text(), "Couper la réduction de bruit");
  ShellFixture bare;  // neither item nor entry: still a success
  EXPECT_TRUE(update_tray_state(*bare.app, false));
}

// Ids are matched exactly: "Show" and "quit " with its space do nothing, like the separator's
// empty id. An exit code of -1 means no exit was asked for; quit sets 0.
TEST(MenuEvents, EachEntryDoesItsOneThing) {
  const struct {
    const char* id;
    std::vector<std::string> window;
    std::vector<std::string> events;
    int exit_code;
  } cases[] = {
      {"show", {"show", "unminimize", "focus"}, {}, -1},
      {"about", {"show", "unminimize", "focus"}, {"show-about"}, -1},
      {"toggle", {}, {"tray-toggle"}, -1},
      {"quit", {}, {}, 0},
      {"", {}, {}, -1},
      {"Show", {}, {}, -1},
      {"quit ", {}, {}, -1},
  };
  for (const auto& c : cases) {
    TrayFixture f;
    f.tray->activate(c.id);
    EXPECT_EQ(f.main->requests(), c.window) << c.id;
    std::vector<std::string> events;
    for (const auto& e : f.new_events()) {
      events.push_back(e.event);
      EXPECT_EQ(e.payload_json, "null");
    }
    EXPECT_EQ(events, c.events) << c.id;
    EXPECT_EQ(f.app->exit_code.load(), c.exit_code) << c.id;
  }
}

TEST(TrayIcons, DiamondsDrawnByAlphaAlone) {
  const Rgba off = decoded(tray_icon_off_png());
  const Rgba on = decoded(tray_icon_on_png());
  for (const Rgba* icon : {&off, &on}) {
    ASSERT_EQ(icon->width, 44);
    ASSERT_EQ(icon->height, 44);
    // These start beyond the opposite edges, so the first visible pixel replaces all four; an icon
    // without one would keep 44 and -1 and fail below.
    int min_x = 44, max_x = -1, min_y = 44, max_y = -1;
    for (int y = 0; y < 44; ++y) {
      for (int x = 0; x < 44; ++x) {
        // Four bytes a pixel, row after row: pixel (21, 21) starts at (21 × 44 + 21) × 4 = 3780.
        const std::size_t at = (static_cast<std::size_t>(y) * 44 + x) * 4;
        EXPECT_EQ(icon->pixels[at] | icon->pixels[at + 1] | icon->pixels[at + 2], 0);  // black
        const int alpha = icon->alpha(x, y);
        EXPECT_TRUE(alpha == 0 || alpha == 21 || alpha == 212 || alpha == 255) << alpha;
        EXPECT_EQ(alpha, icon->alpha(43 - x, y));  // symmetric both ways
        EXPECT_EQ(alpha, icon->alpha(x, 43 - y));
        if (alpha == 0) continue;
        min_x = std::min(min_x, x), max_x = std::max(max_x, x);
        min_y = std::min(min_y, y), max_y = std::max(max_y, y);
      }
    }
    // Visible pixels run from 2 to 41 both ways, 40 of 44, which leaves a margin of 2 on each
    // side.
    EXPECT_EQ(std::vector<int>({min_x, max_x, min_y, max_y}), std::vector<int>({2, 41, 2, 41}));
  }
  // The centre tells the two apart: filled when on, empty when off.
  EXPECT_EQ(on.alpha(21, 21), 255);
  EXPECT_EQ(off.alpha(21, 21), 0);
  // The middle row of the outline: smoothed edge, five opaque pixels,
  // smoothed edge, then the empty centre.
  std::vector<int> row;
  // Eleven pixels from the left tip at x = 2: the outline covers 2 to 10, with 4 to 8 opaque, and
  // 11 and 12 are already empty.
  for (int x = 2; x <= 12; ++x) row.push_back(off.alpha(x, 21));
  EXPECT_EQ(row, (std::vector<int>{21, 212, 255, 255, 255, 255, 255, 212, 21, 0, 0}));
  EXPECT_NE(std::vector<std::uint8_t>(tray_icon_off_png().begin(), tray_icon_off_png().end()),
            std::vector<std::uint8_t>(tray_icon_on_png().begin(), tray_icon_on_png().end()));
}

}  // namespace
}  // namespace orvena::app
