// The program's page in its real window under Xvfb: the application that
// main() builds (program_builder), the page from the program's embedded
// assets, the real bridge and command table, the real engine on the
// program's simulated devices with the virtual microphone driver, and the
// AppIndicator status item read by a stand-in panel host. The web service is
// the loopback test server and no update check runs: nothing leaves this
// machine. The desktop's colour scheme comes from a stand-in portal.
//
// The test drives the page as a user does (clicks, what the page shows) and
// captures the window in each state, light and dark; with ORVENA_SCREENSHOTS
// set to a folder the captures are kept there to be looked at.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>

#include "app/account/speaker_model.h"
#include "app/account/web_service_reports.h"
#include "app/app_context.h"
#include "app/audio_devices.h"
#include "app/commands/command_table.h"
#include "app/commands/engine_commands.h"
#include "app/lifecycle.h"
#include "app/page_assets.h"
#include "app/program.h"
#include "app/shell_seams.h"
#include "app/tray_state.h"
#include "common/testing/files.h"
#include "platform/desktop/detail/web_window.h"
#include "platform/desktop/testing/page_driver.h"
#include "platform/desktop/testing/portal_settings.h"
#include "platform/desktop/testing/status_notifier_host.h"
#include "platform/http/testing/test_https_server.h"

namespace orvena::app {
namespace {

namespace fs = std::filesystem;
using desktop::testing::PortalSettings;
using desktop::testing::run_in_page;
using desktop::testing::spin_until;
using desktop::testing::StatusNotifierHost;

// The program's devices, as on a machine without a sound server: installed
// once, for the life of the process, as main() does.
void install_program_devices() {
  static const bool installed = [] {
    setenv("ORVENA_AUDIO_DEVICES", "simulated", 1);
    static auto devices = install_audio_devices();
    EXPECT_TRUE(devices) << devices.error().chain();
    return bool(devices);
  }();
  ASSERT_TRUE(installed);
}

// The command table over the loopback web service. Kept for the process:
// calls may still be answered after their session ended.
const Dispatcher& program_dispatcher() {
  static const auto server = http::testing::TestHttpsServer::start();
  static const Dispatcher dispatcher = [] {
    EXPECT_TRUE(server) << server.error().chain();
    WebService service;
    if (server) {
      service.base_url = (*server)->origin();
      service.client.ca_file = (*server)->ca_file();
    }
    return Dispatcher(command_table({.reports = std::make_shared<WebServiceReports>(service),
                                     .service = service,
                                     .speaker_model = release_speaker_model_source(service)}));
  }();
  return dispatcher;
}

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Rgb& c) { return out << c.r << "," << c.g << "," << c.b; }

Rgb pixel(const desktop::Rgba& image, int x, int y) {
  const std::size_t at = (static_cast<std::size_t>(y) * image.width + x) * 4;
  return {image.pixels[at], image.pixels[at + 1], image.pixels[at + 2]};
}

// A key pressed and released in the window, as GTK gets it from the X server
// (with the key code the keyboard map gives), so the page sees the key events
// and their default actions as from a real keyboard.
void press_key_gtk(GtkWindow* window, guint keyval, GdkModifierType state = GdkModifierType(0)) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
  event->key.time = GDK_CURRENT_TIME;
  event->key.state = state;
  event->key.keyval = keyval;
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count) && count > 0) {
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
  }
  g_free(keys);
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
  gtk_main_do_event(event);
  event->key.type = GDK_KEY_RELEASE;
  gtk_main_do_event(event);
  gdk_event_free(event);
}

// What closing the window leaves, as the page says it under the status line.
constexpr const char* kHintInStatusArea =
    "Fermer cette fenêtre ne coupe pas ORVENA : il reste parmi les icônes d’état, en haut ou en bas de l’écran (◆).";
constexpr const char* kHintNoStatusArea =
    "Fermer cette fenêtre ne coupe pas ORVENA : relancez ORVENA pour la rouvrir. Pour le quitter : menu ☰ en haut de "
    "la fenêtre, ou Ctrl+Q.";

constexpr Rgb kLightBackground{0xf1, 0xf2, 0xf4};
constexpr Rgb kDarkBackground{0x11, 0x13, 0x17};

class PageGui : public ::testing::Test {
 protected:
  void SetUp() override {
    install_program_devices();
    for (const char* folder : {"config", "data", "cache", "run"}) fs::create_directories(root_ / folder);
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ASSERT_TRUE(host_->owned());
    ASSERT_TRUE(portal_.owned());
  }
  void TearDown() override {
    {
      std::lock_guard lock(states_.engine->mutex);
      states_.engine->engine.stop();
    }
    ENGINE_ACTIVE.store(false);
  }

  // Runs the program's application with the page loaded, `scenario` on the
  // GTK thread, then quits as the status item's quit entry does.
  void run_program(const std::function<void(desktop::detail::WebWindow& window)>& scenario,
                   bool started_minimized = false) {
    const ShellSeams seams = shell_seams();
    const SetupHooks hooks{.run_supervisor = nullptr,
                           .check_for_update = nullptr,
                           .load_system_mic_setting = seams.load_system_mic_setting,
                           .started_minimized = started_minimized};
    auto context = build_app_context(page_assets());
    ASSERT_TRUE(context) << context.error().chain();
    auto app = program_builder(states_, program_dispatcher(), hooks, seams.autostart).build(std::move(*context));
    ASSERT_TRUE(app) << app.error().chain();
    const int code = (*app)->run({"page_gui_test"}, [&](desktop::AppHandle& handle, desktop::RunEvent event) {
      if (event != desktop::RunEvent::Ready) return;
      auto* window = dynamic_cast<desktop::detail::WebWindow*>(handle.window("main").get());
      if (window != nullptr && desktop::testing::wait_for_page(window->web_view())) {
        view_ = window->web_view();
        scenario(*window);
      } else {
        ADD_FAILURE() << "the page never loaded";
      }
      on_menu_event(handle, "quit");
    });
    EXPECT_EQ(code, 0);
  }

  Json js(const std::string& body) { return run_in_page(view_, body); }
  // Waits until the expression has the value; false after a generous bound.
  bool page_shows(const std::string& expression, const Json& value) {
    return spin_until([&] { return js("return " + expression + ";") == value; });
  }
  Json shown_error() { return js("return document.getElementById('error-banner').textContent;"); }
  bool engine_running() {
    std::lock_guard lock(states_.engine->mutex);
    return states_.engine->engine.running->load();
  }

  // The window as it is on the screen, once its background is `background`;
  // kept in ORVENA_SCREENSHOTS when that names a folder.
  desktop::Rgba screenshot(desktop::detail::WebWindow& window, const std::string& name, Rgb background) {
    desktop::Rgba shot;
    const bool taken = spin_until([&] {
      auto image = desktop::testing::capture_window(window.gtk_window(), view_);
      if (!image || image->width != 380 || image->height != 760 || pixel(*image, 2, 300) != background) return false;
      shot = std::move(*image);
      return true;
    });
    EXPECT_TRUE(taken) << name << ": the window never showed its " << background << " background";
    EXPECT_NE(pixel(shot, 190, 0), background) << name << ": the prism rule along the top";
    if (const char* folder = std::getenv("ORVENA_SCREENSHOTS"); folder != nullptr && taken) {
      EXPECT_TRUE(desktop::testing::save_png(shot, fs::path(folder) / (name + ".png")));
    }
    return shot;
  }

  // What a user cannot read in full on the page as the window lays it out
  // (the page tests' own measure, ui/test/lib/layout.js): one description
  // per text cut or running past the window.
  Json cut_text() {
    const char* root = std::getenv("ORVENA_TEST_DATA");
    EXPECT_NE(root, nullptr) << "ORVENA_TEST_DATA names the source folder";
    const std::string measure = orvena::testing::read_file(fs::path(root ? root : "") / "ui/test/lib/layout.js");
    EXPECT_FALSE(measure.empty());
    return js("const module = {exports: {}};\n" + measure + "\nreturn module.exports.cutText();");
  }

  // The status item as the panel host reads it.
  StatusNotifierHost::Item status_item() {
    EXPECT_TRUE(spin_until([&] { return !host_->items().empty(); })) << "no status item registered";
    if (host_->items().empty()) return {};
    return StatusNotifierHost::read_item(host_->items().back()).value_or(StatusNotifierHost::Item{});
  }

  orvena::testing::TemporaryFolder temporary_;
  const fs::path root_ = temporary_.path();
  std::optional<StatusNotifierHost> host_{std::in_place};  // the panel, which may go away
  PortalSettings portal_{{.color_scheme = 2}};
  ProgramStates states_ = program_states();
  WebKitWebView* view_ = nullptr;
};

TEST_F(PageGui, SwitchesTheEngineOnWithMovingMetersAndOffAgain) {
  std::set<std::string> input_widths, output_widths;
  StatusNotifierHost::Item tray_off, tray_on;
  run_program([&](desktop::detail::WebWindow& window) {
    // The devices as the engine finds them; the driver's own microphone is
    // no source for the receive path.
    ASSERT_TRUE(page_shows("[...document.getElementById('mic-select').options].map((o) => o.text)",
                           Json::array({"Simulated Microphone"})));
    EXPECT_TRUE(page_shows("[...document.getElementById('rx-device-select').options].map((o) => o.text)",
                           Json::array({"aucun câble virtuel"})));
    EXPECT_TRUE(page_shows("document.getElementById('driver-banner').classList.contains('hidden')", true));
    // Voice Lock as this build offers it: a download where it pins the
    // speaker model's digest, else nothing to click.
    const bool pinned = pinned_speaker_model_sha256().has_value();
    EXPECT_TRUE(page_shows("[document.getElementById('vl-hint').textContent, "
                           "document.getElementById('vl-toggle').classList.contains('hidden')]",
                           pinned ? Json::array({"Atténue les autres voix autour de vous (collègues, télé…). "
                                                 "Téléchargement unique de 26 Mo.",
                                                 false})
                                  : Json::array({"Non disponible dans cette version.", true})));
    EXPECT_EQ(js("return document.getElementById('enable-btn').textContent;"), Json("off"));
    EXPECT_EQ(js("return document.getElementById('error-banner').classList.contains('hidden');"), Json(true));
    tray_off = status_item();
    screenshot(window, "light-off", kLightBackground);

    js("document.getElementById('enable-btn').click();");
    ASSERT_TRUE(page_shows("document.getElementById('status-line').classList.contains('on')", true)) << shown_error();
    EXPECT_EQ(js("return document.getElementById('enable-btn').textContent;"), Json("on"));
    EXPECT_TRUE(engine_running());
    // The meters follow the simulated voice through the engine.
    EXPECT_TRUE(spin_until([&] {
      const Json seen = js(
          "return ['input-meter', 'output-meter'].map((id) => document.getElementById(id).style.width);");
      if (seen[0] != "0%" && seen[0] != "") input_widths.insert(seen[0].get<std::string>());
      if (seen[1] != "0%" && seen[1] != "") output_widths.insert(seen[1].get<std::string>());
      return input_widths.size() >= 3 && output_widths.size() >= 3;
    }));
    EXPECT_TRUE(page_shows("/^\\d+\\.\\d ms$/.test(document.getElementById('latency').textContent)", true));
    EXPECT_TRUE(page_shows("/^\\d+\\.\\d%$/.test(document.getElementById('cpu').textContent)", true));
    EXPECT_TRUE(spin_until([&] { return status_item().title == "ORVENA — réduction de bruit active"; }));
    tray_on = status_item();
    screenshot(window, "light-on", kLightBackground);
    js("document.getElementById('input-meter').scrollIntoView({block: 'center'});");
    screenshot(window, "light-on-meters", kLightBackground);

    // The desktop turns dark while the page is open.
    portal_.set_color_scheme(1);
    EXPECT_TRUE(page_shows("getComputedStyle(document.body).backgroundColor", "rgb(17, 19, 23)"));
    screenshot(window, "dark-on-meters", kDarkBackground);
    js("document.getElementById('app-main').scrollTop = 0;");
    screenshot(window, "dark-on", kDarkBackground);

    js("document.getElementById('enable-btn').click();");
    ASSERT_TRUE(page_shows("document.getElementById('enable-btn').textContent", "off"));
    EXPECT_FALSE(engine_running());
    EXPECT_TRUE(page_shows("[document.getElementById('input-db').textContent, "
                           "document.getElementById('input-meter').style.width]",
                           Json::array({"--", "0%"})));
    EXPECT_TRUE(spin_until([&] { return status_item().title == "ORVENA — réduction de bruit coupée"; }));
    screenshot(window, "dark-off", kDarkBackground);
  });
  EXPECT_EQ(tray_off.title, "ORVENA — réduction de bruit coupée");
  EXPECT_TRUE(tray_off.icon_name.ends_with("-symbolic")) << tray_off.icon_name;
  EXPECT_TRUE(tray_on.icon_name.ends_with("-symbolic")) << tray_on.icon_name;
  EXPECT_NE(tray_on.icon_name, tray_off.icon_name);
}

TEST_F(PageGui, TheStatusItemsMenuRunsThePagesSwitchAndAbout) {
  run_program([&](desktop::detail::WebWindow& window) {
    ASSERT_TRUE(page_shows("document.getElementById('mic-select').options.length", 1));
    const auto address = host_->items().empty() ? StatusNotifierHost::Address{} : host_->items().back();
    const auto item = status_item();
    const auto entries = StatusNotifierHost::read_menu(address, item.menu_path);
    ASSERT_TRUE(entries);
    const auto entry = [&](const std::string& label) {
      for (const auto& e : *entries) {
        if (e.label == label) return e.id;
      }
      ADD_FAILURE() << "no menu entry " << label;
      return -1;
    };

    ASSERT_TRUE(StatusNotifierHost::click(address, item.menu_path, entry("Activer la réduction de bruit")));
    ASSERT_TRUE(page_shows("document.getElementById('status-line').classList.contains('on')", true)) << shown_error();
    EXPECT_TRUE(engine_running());
    EXPECT_TRUE(spin_until([&] {
      const auto menu = StatusNotifierHost::read_menu(address, item.menu_path);
      return menu && menu->front().label == "Couper la réduction de bruit";
    }));

    portal_.set_color_scheme(1);
    ASSERT_TRUE(StatusNotifierHost::click(address, item.menu_path, entry("À propos de ORVENA")));
    ASSERT_TRUE(page_shows("document.getElementById('about-overlay').classList.contains('hidden')", false));
    EXPECT_TRUE(page_shows("document.getElementById('about-version').textContent", "version 0.3.4"));
    screenshot(window, "dark-about", kDarkBackground);
    js("document.getElementById('about-close').click();");

    ASSERT_TRUE(StatusNotifierHost::click(address, item.menu_path, entry("Activer la réduction de bruit")));
    ASSERT_TRUE(page_shows("document.getElementById('enable-btn').textContent", "off"));
    EXPECT_FALSE(engine_running());
  });
}

// The status item's icon as a panel that keeps its icon theme finds it, from
// its first paint on: a plain start, a hidden one, and a page that switches
// itself back on as it loads, each changing the icon within a moment.
TEST_F(PageGui, TheStatusIconIsFoundFromTheFirstPaint) {
  for (const bool minimized : {false, true}) {
    StatusNotifierHost::Item first, restored;
    desktop::testing::PanelIcons panel;
    std::vector<std::string> missing;
    const auto check = [&](const StatusNotifierHost::Item& item) {
      if (!panel.finds(item)) missing.push_back(item.icon_name);
      return item;
    };
    run_program(
        [&](desktop::detail::WebWindow&) {
          // The page has reported its state (off) as it loaded.
          first = check(status_item());
          // As after a restart with the engine on: the page switches itself on
          // as it loads, moments after the panel looked.
          js("localStorage.setItem('orvena-settings', JSON.stringify({wasOn: true})); location.reload();");
          ASSERT_TRUE(spin_until([&] { return status_item().title == "ORVENA — réduction de bruit active"; }))
              << shown_error();
          restored = check(status_item());
        },
        minimized);
    EXPECT_EQ(missing, std::vector<std::string>{}) << (minimized ? "--minimized" : "plain start");
    EXPECT_NE(restored.icon_name, first.icon_name);
    host_.emplace();
  }
}

// Where no panel shows the status item, the window offers its menu in a bar
// of its own, the same entries doing the same things, and the page says how
// to get the closed window back; a panel's coming and going is followed.
TEST_F(PageGui, TheWindowOffersTheStatusMenuWhileNoPanelShowsIt) {
  run_program([&](desktop::detail::WebWindow& window) {
    GtkWidget* bar = window.menu_bar();
    const auto bar_shown = [&](bool shown) {
      return spin_until([&] { return (gtk_widget_get_visible(bar) != FALSE) == shown; });
    };
    const auto menu_labels = [&] {
      std::vector<std::string> labels;
      GList* items = gtk_container_get_children(GTK_CONTAINER(gtk_menu_button_get_popup(window.menu_button())));
      for (GList* at = items; at != nullptr; at = at->next) {
        labels.push_back(GTK_IS_SEPARATOR_MENU_ITEM(at->data) ? "—" : gtk_menu_item_get_label(GTK_MENU_ITEM(at->data)));
      }
      g_list_free(items);
      return labels;
    };
    // GTK's own widgets ease into a new theme: the bar has settled once two
    // captures of it agree.
    const auto bar_settled = [&] {
      std::vector<std::uint8_t> last;
      return spin_until([&] {
        auto shot = desktop::testing::capture_window(window.gtk_window(), view_);
        if (!shot) return false;
        std::vector<std::uint8_t> top(shot->pixels.begin(), shot->pixels.begin() + 380 * 4 * 40);
        const bool same = top == last;
        last = std::move(top);
        return same;
      });
    };
    const auto hint_says = [&](const char* text) {
      return page_shows("document.getElementById('tray-hint').textContent", text);
    };
    ASSERT_TRUE(page_shows("document.getElementById('mic-select').options.length", 1));
    status_item();
    EXPECT_TRUE(bar_shown(false)) << "a panel shows the status item";
    EXPECT_TRUE(hint_says(kHintInStatusArea));

    host_.reset();
    ASSERT_TRUE(bar_shown(true)) << "the panel went away";
    EXPECT_TRUE(hint_says(kHintNoStatusArea));
    EXPECT_EQ(menu_labels(), (std::vector<std::string>{"Activer la réduction de bruit", "—", "Ouvrir ORVENA",
                                                       "À propos de ORVENA", "Quitter ORVENA"}));
    screenshot(window, "light-no-status-area", kLightBackground);
    portal_.set_color_scheme(1);
    EXPECT_TRUE(page_shows("getComputedStyle(document.body).backgroundColor", "rgb(17, 19, 23)"));
    EXPECT_TRUE(bar_settled());
    screenshot(window, "dark-no-status-area", kDarkBackground);

    GList* items = gtk_container_get_children(GTK_CONTAINER(gtk_menu_button_get_popup(window.menu_button())));
    gtk_menu_item_activate(GTK_MENU_ITEM(items->data));
    g_list_free(items);
    ASSERT_TRUE(page_shows("document.getElementById('status-line').classList.contains('on')", true)) << shown_error();
    EXPECT_TRUE(engine_running());
    EXPECT_TRUE(spin_until([&] { return menu_labels().front() == "Couper la réduction de bruit"; }));

    host_.emplace();
    EXPECT_TRUE(bar_shown(false)) << "a panel came back";
    EXPECT_TRUE(hint_says(kHintInStatusArea));
    screenshot(window, "dark-status-area", kDarkBackground);
    portal_.set_color_scheme(2);
    screenshot(window, "light-status-area", kLightBackground);
  });
}

// The keyboard alone, as in the real window: an overlay opened with Enter
// takes the focus, so keys meant for the button under it start nothing more;
// Tab stays inside; Escape closes and the focus goes back to the opener.
TEST_F(PageGui, TheDialogsHoldTheKeyboardFocus) {
  run_program([&](desktop::detail::WebWindow& window) {
    ASSERT_TRUE(page_shows("document.getElementById('mic-select').options.length", 1));
    // Notes each command the page sends, passing it on unchanged.
    js(R"(const bridge = window.__ORVENA__;
          const invoke = bridge.invoke;
          window.sent = [];
          bridge.invoke = (command, args) => { window.sent.push(command); return invoke(command, args); };)");
    const auto sent = [&](const std::string& command) {
      return js("return window.sent.filter((c) => c === " + Json(command).dump() + ").length;");
    };
    const auto press = [&](guint keyval, GdkModifierType state = GdkModifierType(0)) {
      press_key_gtk(window.gtk_window(), keyval, state);
    };
    // The page takes a key pressed again within its double-press time (400
    // ms) after a dialog closed as the end of the press that closed it.
    const auto pause = [&](int ms) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      (void)spin_until([&] { return std::chrono::steady_clock::now() >= until; });
    };
    gtk_widget_grab_focus(GTK_WIDGET(view_));

    js("document.getElementById('calibrate-btn').focus();");
    press(GDK_KEY_Return);
    EXPECT_TRUE(page_shows("document.activeElement.id", "calibration-overlay"));
    for (const guint key : {GDK_KEY_Return, GDK_KEY_Return, GDK_KEY_space}) press(key);
    press(GDK_KEY_Tab);
    // Keys reach the page in order: once Tab has moved, the ones before it were handled.
    EXPECT_TRUE(page_shows("document.activeElement.id", "cal-cancel"));
    EXPECT_EQ(sent("start_calibration"), Json(1));
    press(GDK_KEY_Escape);
    EXPECT_TRUE(page_shows("document.activeElement.id", "calibrate-btn"));
    EXPECT_EQ(js("return document.getElementById('calibration-overlay').classList.contains('hidden');"), Json(true));
    EXPECT_EQ(sent("cancel_calibration"), Json(1));

    // Enter twice on "annuler", 200 ms apart: the focus is back on "régler
    // mon micro" after the first, and the second starts no new run there.
    press(GDK_KEY_Return);
    ASSERT_TRUE(page_shows("document.activeElement.id", "calibration-overlay"));
    press(GDK_KEY_Tab);
    ASSERT_TRUE(page_shows("document.activeElement.id", "cal-cancel"));
    press(GDK_KEY_Return);
    pause(200);
    press(GDK_KEY_Return);
    press(GDK_KEY_Tab);
    EXPECT_TRUE(page_shows("document.activeElement.id", "test-record")) << "the Tab after them was handled";
    EXPECT_EQ(js("return document.getElementById('calibration-overlay').classList.contains('hidden');"), Json(true));
    EXPECT_EQ(sent("start_calibration"), Json(2));
    EXPECT_EQ(sent("cancel_calibration"), Json(2));

    js("document.getElementById('enable-btn').click();");
    ASSERT_TRUE(page_shows("document.getElementById('status-line').classList.contains('on')", true)) << shown_error();
    js("document.querySelector('details').open = true; document.getElementById('about-btn').focus();");
    pause(400);
    press(GDK_KEY_Return);
    ASSERT_TRUE(page_shows("document.activeElement.id", "about-close"));
    // Shift+Tab comes as GTK gets it from X: the key ISO_Left_Tab with Shift.
    press(GDK_KEY_Tab);
    press(GDK_KEY_ISO_Left_Tab, GDK_SHIFT_MASK);
    press(GDK_KEY_Return);
    EXPECT_TRUE(page_shows("document.activeElement.id", "about-btn"));
    EXPECT_EQ(js("return document.getElementById('about-overlay').classList.contains('hidden');"), Json(true));
    EXPECT_EQ(js("return document.getElementById('enable-btn').textContent;"), Json("on"));
    EXPECT_EQ(sent("stop_engine"), Json(0));
    EXPECT_TRUE(engine_running());

    pause(400);
    press(GDK_KEY_Return);
    ASSERT_TRUE(page_shows("document.activeElement.id", "about-close"));
    js("document.activeElement.blur();");
    press(GDK_KEY_Escape);
    EXPECT_TRUE(page_shows("document.activeElement.id", "about-btn"));
    EXPECT_EQ(js("return document.getElementById('about-overlay').classList.contains('hidden');"), Json(true));
  });
}

// The desktop's text at its usual size, and larger (this test runs again
// with GDK_DPI_SCALE=1.3, as GNOME's large text does): no text of the page
// is cut or runs past the 380 px window, in the states that show the most.
TEST_F(PageGui, NoTextIsCutOrRunsPastTheWindow) {
  const char* scale = std::getenv("GDK_DPI_SCALE");
  const std::string size = std::string("text-") + (scale ? scale : "1");
  run_program([&](desktop::detail::WebWindow& window) {
    ASSERT_TRUE(page_shows("document.getElementById('mic-select').options.length", 1));
    EXPECT_EQ(cut_text(), Json::array()) << "first start";
    screenshot(window, "light-" + size + "-first-start", kLightBackground);

    js("document.getElementById('system-mic-btn').click();");
    ASSERT_TRUE(page_shows("document.getElementById('status-line').classList.contains('on')", true)) << shown_error();
    ASSERT_TRUE(page_shows("document.getElementById('system-mic-btn').textContent",
                           "ne plus utiliser ORVENA dans toutes les applis"));
    js("document.querySelector('details').open = true;");
    EXPECT_EQ(cut_text(), Json::array()) << "on, the system microphone asked for, the advanced section open";
    js("document.getElementById('system-mic-btn').scrollIntoView({block: 'center'});");
    screenshot(window, "light-" + size + "-system-microphone", kLightBackground);
    js("document.getElementById('rx-hint').scrollIntoView({block: 'end'});");
    portal_.set_color_scheme(1);
    EXPECT_TRUE(page_shows("getComputedStyle(document.body).backgroundColor", "rgb(17, 19, 23)"));
    screenshot(window, "dark-" + size + "-advanced", kDarkBackground);

    js("document.getElementById('about-btn').click();");
    ASSERT_TRUE(page_shows("document.getElementById('about-overlay').classList.contains('hidden')", false));
    EXPECT_EQ(cut_text(), Json::array()) << "About";
    js("document.getElementById('about-close').click();");
  });
}

}  // namespace
}  // namespace orvena::app
