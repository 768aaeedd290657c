// The desktop layer with a real window under Xvfb: the page served from the
// program's assets, the bridge both ways, the permission gate, navigation
// limits, close requests, the window destroyed by another program and the
// display lost, window geometry, the window's icon, web storage across
// launches, the page's colour scheme following the desktop's.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/testing/files.h"
#include "platform/desktop/application.h"
#include "platform/desktop/task_pool.h"
#include "platform/desktop/testing/portal_settings.h"
#include "platform/desktop/testing/x11_client.h"
#include "platform/desktop/tests/gui_session.h"

namespace orvena::desktop::testing {
namespace {

namespace fs = std::filesystem;

class DesktopGui : public ::testing::Test {
 protected:
  orvena::testing::TemporaryFolder temporary_;
  const fs::path root_ = temporary_.path();
  TestPage page_;
};

// A few commands of the test's own: an echo, a failure, one answered from
// another thread, and one that throws.
bool test_commands(const std::shared_ptr<AppHandle>& app, const Call& call) {
  if (call.command == "echo") {
    call.reply.ok(call.args.dump());
  } else if (call.command == "fail") {
    call.reply.error("Entrée « micro » introuvable");
  } else if (call.command == "later") {
    app->runtime().post([call] { call.reply.ok("\"from a worker\""); });
  } else {
    return false;
  }
  return true;
}

TEST_F(DesktopGui, CommandsRoundTripAndEventsReachThePage) {
  ApplicationBuilder builder;
  builder.invoke_handler(test_commands);
  Json results;
  const int code = run_session(root_, std::move(builder), test_context(page_), [&](Session& s) {
    WebKitWebView* view = s.main->web_view();
    results["echo"] = run_in_page(view, "return await window.__ORVENA__.invoke('echo', {deviceName: 'Studio', n: 1.5});");
    results["fail"] = run_in_page(view, "await window.__ORVENA__.invoke('fail');");
    results["later"] = run_in_page(view, "return await window.__ORVENA__.invoke('later');");
    results["unknown"] = run_in_page(view, "await window.__ORVENA__.invoke('Echo');");
    results["version"] = run_in_page(view, "return await window.__ORVENA__.getVersion();");

    run_in_page(view,
                "window.__got = []; window.__unlisten = await window.__ORVENA__.listen('ping', (m) => "
                "window.__got.push(m)); return null;");
    // A payload that would break out of a script if it were spliced in.
    ASSERT_TRUE(s.app->emit("ping", R"({"text":"</script>\"');x();//","n":0.5})"));
    ASSERT_TRUE(s.app->emit("other", "null"));
    spin_until([&] { return run_in_page(view, "return window.__got.length;") == Json(1); });
    results["events"] = run_in_page(view, "return window.__got;");
    run_in_page(view, "window.__unlisten(); return null;");
    ASSERT_TRUE(s.app->emit("ping", "1"));
    // A marker event behind the second ping: once it arrived, the ping did too.
    run_in_page(view, "window.__marks = 0; await window.__ORVENA__.listen('mark', () => window.__marks++); return null;");
    ASSERT_TRUE(s.app->emit("mark", "null"));
    spin_until([&] { return run_in_page(view, "return window.__marks;") == Json(1); });
    results["after_unlisten"] = run_in_page(view, "return window.__got.length;");
    EXPECT_FALSE(s.app->emit("ping", "{not json"));
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(results["echo"], Json({{"deviceName", "Studio"}, {"n", 1.5}}));
  // Rejections carry the error text itself, as a string.
  EXPECT_EQ(results["fail"], Json({{"exception", "Entrée « micro » introuvable"}, {"type", "string"}}));
  EXPECT_EQ(results["later"], Json("from a worker"));
  EXPECT_EQ(results["unknown"], Json({{"exception", "command Echo not found"}, {"type", "string"}}));
  EXPECT_EQ(results["version"], Json("9.8.7"));
  EXPECT_EQ(results["events"],
            Json::parse(R"([{"event":"ping","payload":{"text":"</script>\"');x();//","n":0.5}}])"));
  EXPECT_EQ(results["after_unlisten"], Json(1));
}

// Only the page itself reaches the bridge: a frame of the same origin in it
// (allowed by this test's policy, as a later policy might) finds no handler
// to post to, and no command runs.
TEST_F(DesktopGui, FramesInsideThePageCannotCall) {
  int calls = 0;
  ApplicationBuilder builder;
  builder.invoke_handler([&](const std::shared_ptr<AppHandle>&, const Call& call) {
    ++calls;
    call.reply.ok("null");
    return true;
  });
  Json probe, from_page;
  run_session(root_, std::move(builder), test_context(page_), [&](Session& s) {
    WebKitWebView* view = s.main->web_view();
    // A frame that is not navigated anywhere shares the page's origin; its
    // own script comes from the page's files.
    probe = run_in_page(view, R"(
      const frame = document.createElement('iframe');
      document.body.append(frame);
      frame.contentDocument.open();
      frame.contentDocument.write('<script src="frame.js"></' + 'script>');
      frame.contentDocument.close();
      await new Promise((done) => { const wait = () => frame.contentWindow.probe ? done() : setTimeout(wait, 10); wait(); });
      return await frame.contentWindow.probe;)");
    from_page = run_in_page(view, "return await window.__ORVENA__.invoke('echo');");
  });
  EXPECT_EQ(probe, Json({{"bridge", "undefined"}, {"handler", "undefined"}, {"posted", "refused"}}));
  EXPECT_EQ(from_page, Json(nullptr));
  EXPECT_EQ(calls, 1) << "only the page's own call";
}

// Events the page could not hear yet are not lost: one sent while the page
// still loads, and one sent before the page listens to it, each reach the
// page's first listener with their latest payload.
TEST_F(DesktopGui, EventsSentBeforeThePageListensWaitForIt) {
  ApplicationBuilder builder;
  builder.setup([](const std::shared_ptr<AppHandle>& app) -> Status {
    // The window exists; its page has only begun to load.
    if (Status sent = app->emit("update-available", R"({"version":"0.3.5","body":null})"); !sent) return sent;
    return app->emit("update-available", R"({"version":"0.3.6","body":null})");
  });
  Json early, unheard;
  run_session(root_, std::move(builder), test_context(page_), [&](Session& s) {
    WebKitWebView* view = s.main->web_view();
    early = run_in_page(view, R"(
      return await new Promise((done) => window.__ORVENA__.listen('update-available', (m) => done(m.payload)));)");
    ASSERT_TRUE(s.app->emit("show-about", "null"));
    ASSERT_TRUE(s.app->emit("tray-toggle", "1"));
    ASSERT_TRUE(s.app->emit("tray-toggle", "2"));
    // A marker heard at once: the events before it have arrived too.
    run_in_page(view, "window.__marks = 0; await window.__ORVENA__.listen('mark', () => window.__marks++); return null;");
    ASSERT_TRUE(s.app->emit("mark", "null"));
    spin_until([&] { return run_in_page(view, "return window.__marks;") == Json(1); });
    unheard = run_in_page(view, R"(
      const heard = (event) => new Promise((done) => window.__ORVENA__.listen(event, (m) => done(m.payload)));
      return [await heard('tray-toggle'), await heard('show-about')];)");
  });
  EXPECT_EQ(early, Json::parse(R"({"version":"0.3.6","body":null})"));
  EXPECT_EQ(unheard, Json::parse("[2, null]"));
}

// A menu of the window's own, in a bar above the page: shown or not, its
// entries go to the handler by id, and a shortcut works either way.
TEST_F(DesktopGui, TheWindowsMenuAndItsShortcut) {
  std::vector<std::string> chosen;
  bool hidden_at_first = false, shown_later = false, hidden_again = false;
  std::vector<std::string> labels;
  std::string quit_accel;
  run_session(root_, ApplicationBuilder(), test_context(page_), [&](Session& s) {
    detail::WebWindow& window = *s.main;
    window.show_gtk();
    spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window.gtk_window())) != FALSE; });
    const auto set = [&](bool shown) {
      window.set_menu_gtk({.entries = {{"toggle", "Activer"}, MenuEntry::separator(),
                                   {.id = "quit", .text = "Quitter", .shortcut = "<Control>q"}},
                       .on_menu = [&](const std::string& id) { chosen.push_back(id); }},
                          shown);
      return gtk_widget_get_visible(window.menu_bar()) == shown;
    };
    hidden_at_first = set(false);
    // The window takes in its new keys when idle.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    // Ctrl+Q as the keyboard sends it, while the page has the focus.
    gtk_widget_grab_focus(GTK_WIDGET(window.web_view()));
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), GDK_KEY_q, &keys, &count);
    ASSERT_GT(count, 0);
    GdkEvent* press = gdk_event_new(GDK_KEY_PRESS);
    press->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window.gtk_window()))));
    press->key.keyval = GDK_KEY_q;
    press->key.state = GDK_CONTROL_MASK;
    press->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    press->key.group = static_cast<guint8>(keys[0].group);
    gdk_event_set_device(press, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    g_free(keys);
    gtk_main_do_event(press);
    gdk_event_free(press);

    shown_later = set(true);
    GtkMenu* menu = gtk_menu_button_get_popup(window.menu_button());
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* at = items; at != nullptr; at = at->next) {
      GtkWidget* item = GTK_WIDGET(at->data);
      if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
        labels.push_back("—");
        continue;
      }
      labels.push_back(gtk_menu_item_get_label(GTK_MENU_ITEM(item)));
      if (labels.back() == "Quitter") {
        GtkAccelLabel* accel = GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item)));
        guint key = 0;
        GdkModifierType modifiers{};
        gtk_accel_label_get_accel(accel, &key, &modifiers);
        char* name = gtk_accelerator_name(key, modifiers);
        quit_accel = name;
        g_free(name);
      }
    }
    gtk_menu_item_activate(GTK_MENU_ITEM(items->data));
    g_list_free(items);
    hidden_again = set(false);
  });
  EXPECT_TRUE(hidden_at_first);
  EXPECT_TRUE(shown_later);
  EXPECT_TRUE(hidden_again);
  EXPECT_EQ(labels, (std::vector<std::string>{"Activer", "—", "Quitter"}));
  EXPECT_EQ(quit_accel, "<Primary>q");
  EXPECT_EQ(chosen, (std::vector<std::string>{"quit", "toggle"}));
}

TEST_F(DesktopGui, OnlyGrantedBuiltInsRun) {
  Json results;
  bool visible_after_show = false;
  run_session(root_, ApplicationBuilder(), test_context(page_), [&](Session& s) {
    WebKitWebView* view = s.main->web_view();
    results["show"] = run_in_page(view, "return await window.__ORVENA__.showWindow();");
    spin_until([&] { return gtk_widget_get_visible(GTK_WIDGET(s.main->gtk_window())) != FALSE; });
    visible_after_show = gtk_widget_get_visible(GTK_WIDGET(s.main->gtk_window())) != FALSE;
    results["hide"] = run_in_page(view, "await window.__ORVENA__.window.hide();");
    results["title"] = run_in_page(view, "await window.__ORVENA__.builtin('window.set_title', {title: 'x'});");
    results["autostart"] = run_in_page(view, "await window.__ORVENA__.autostart.enable();");
    results["updater"] = run_in_page(view, "await window.__ORVENA__.updater.check();");
  });
  EXPECT_EQ(results["show"], Json(nullptr));
  EXPECT_TRUE(visible_after_show);
  const struct {
    const char* key;
    const char* text;
  } refused[] = {{"hide", "window.hide not allowed on window main"},
                 {"title", "window.set_title not allowed on window main"},
                 {"autostart", "autostart.enable not allowed on window main"},
                 {"updater", "updater.check not allowed on window main"}};
  for (const auto& r : refused) {
    EXPECT_EQ(results[r.key], Json({{"exception", r.text}, {"type", "string"}})) << r.key;
  }
}

TEST_F(DesktopGui, OtherOriginsAndNewWindowsAreRefused) {
  std::vector<std::string> committed;
  Json opened;
  run_session(root_, ApplicationBuilder(), test_context(page_), [&](Session& s) {
    WebKitWebView* view = s.main->web_view();
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
                       if (event == WEBKIT_LOAD_COMMITTED) {
                         static_cast<std::vector<std::string>*>(data)->push_back(webkit_web_view_get_uri(v));
                       }
                     }),
                     &committed);
    opened = run_in_page(view, "return window.open('https://example.invalid/') === null;");
    run_in_page(view, "location.href = 'https://example.invalid/'; return null;");
    run_in_page(view, "location.href = 'about:blank'; return null;");  // would load at once if allowed
    // Navigations are decided in order: once this one is shown, the two
    // before it were refused or they would have been committed first.
    run_in_page(view, "setTimeout(() => { location.href = 'orvena://localhost/other.html'; }, 0); return null;");
    spin_until([&] { return !committed.empty(); });
    wait_for_page(view);
  });
  EXPECT_EQ(opened, Json(true));
  EXPECT_EQ(committed, std::vector<std::string>{"orvena://localhost/other.html"});
}

TEST_F(DesktopGui, ThePolicyRefusesInlineScriptsAndAllowsInlineStyles) {
  Json results;
  run_session(root_, ApplicationBuilder(), test_context(page_), [&](Session& s) {
    WebKitWebView* view = s.main->web_view();
    results = run_in_page(view, R"(
      const script = document.createElement('script');
      script.textContent = 'window.__inline = true;';
      document.body.append(script);
      const box = getComputedStyle(document.getElementById('box')).backgroundColor;
      const page = getComputedStyle(document.body).backgroundColor;
      return {inline_ran: window.__inline === true, box, page, secure: window.isSecureContext};)");
  });
  EXPECT_EQ(results, Json({{"inline_ran", false}, {"box", "rgb(200, 30, 60)"}, {"page", "rgb(18, 52, 86)"},
                           {"secure", true}}));
}

TEST_F(DesktopGui, CloseRequestsGoToTheHandlerAndRunEventsComeInOrder) {
  int close_requests = 0;
  ApplicationBuilder builder;
  builder.on_window_event([&](AppHandle&, WindowHandle& window, WindowEventRequest& event) {
    if (event.kind != WindowEvent::CloseRequested) return;
    ++close_requests;
    event.prevent_close();
    window.hide();
  });
  bool hidden = false;
  bool still_there = false;
  Session session;
  const int code = run_session(
      root_, std::move(builder), test_context(page_),
      [&](Session& s) {
        GtkWidget* window = GTK_WIDGET(s.main->gtk_window());
        s.main->show_gtk();
        gtk_window_close(GTK_WINDOW(window));
        spin_until([&] { return gtk_widget_get_visible(window) == FALSE; });
        hidden = gtk_widget_get_visible(window) == FALSE;
        still_there = s.app->window("main") != nullptr;
      },
      &session, 7);
  EXPECT_EQ(close_requests, 1);
  EXPECT_TRUE(hidden);
  EXPECT_TRUE(still_there);
  EXPECT_EQ(code, 7);
  EXPECT_EQ(session.run_events,
            (std::vector<RunEvent>{RunEvent::Ready, RunEvent::ExitRequested, RunEvent::Exit}));
}

bool mapped(const Session& s) { return gtk_widget_get_mapped(GTK_WIDGET(s.main->gtk_window())) != FALSE; }

// Another program destroys the window (an X client: a window manager, or
// "xkill -id"). The X server then answers the application's requests about
// the window with errors, which GDK would end the process on at once: they
// are no failure of the application. The window hears of its end as a
// window event, and the application ends its loop the way it chooses.
TEST_F(DesktopGui, AWindowDestroyedByAnotherProgramIsAWindowEvent) {
  std::vector<WindowEvent> events;
  ApplicationBuilder builder;
  builder.on_window_event([&](AppHandle& app, WindowHandle&, WindowEventRequest& event) {
    events.push_back(event.kind);
    if (event.kind == WindowEvent::Destroyed) app.exit(5);
  });
  Session session;
  const int code = run_session(
      root_, std::move(builder), test_context(page_),
      [&](Session& s) {
        s.main->show_gtk();
        ASSERT_TRUE(spin_until([&] { return mapped(s); }));
        ASSERT_TRUE(destroy_x11_window(x11_window_id(s.main->gtk_window())));
        // The page goes on drawing into the window, and GTK asking about it.
        run_in_page(s.main->web_view(), "document.body.style.background = 'rgb(200, 30, 60)'; return null;");
        EXPECT_TRUE(spin_until([&] { return !events.empty(); }));
      },
      &session, 9);
  EXPECT_EQ(events, std::vector<WindowEvent>{WindowEvent::Destroyed});
  EXPECT_EQ(code, 5);
  EXPECT_EQ(session.run_events, (std::vector<RunEvent>{RunEvent::Ready, RunEvent::ExitRequested, RunEvent::Exit}));
}

// The connection to the display ends (the X server went away; xkill ends
// the connection of the window's client): instead of Xlib's exit(1), the
// loop ends with status 1 through the exit run events that every way out
// takes. The application is this test run again in a process of its own,
// since its display is gone for good; it tells by its status what it saw.
TEST_F(DesktopGui, ALostDisplayEndsTheLoopWithStatus1) {
  if (const char* child_root = std::getenv("ORVENA_LOST_DISPLAY")) {
    Session session;
    const int code = run_session(child_root, ApplicationBuilder(), test_context(page_), [](Session& s) {
      s.main->show_gtk();
      if (!spin_until([&] { return mapped(s); }) || !kill_x11_client(x11_window_id(s.main->gtk_window()))) return;
      spin_until([&] { return s.run_events.back() == RunEvent::Exit; });
    }, &session);
    const bool ended = code == 1 && session.run_events == std::vector<RunEvent>{RunEvent::Ready, RunEvent::ExitRequested,
                                                                                RunEvent::Exit};
    std::fflush(nullptr);
    _exit(ended ? 0 : 3);
  }
  const std::string child = "ORVENA_LOST_DISPLAY=" + root_.string() + " /proc/" + std::to_string(getpid()) +
                            "/exe --gtest_filter=DesktopGui.ALostDisplayEndsTheLoopWithStatus1 >/dev/null 2>&1";
  const int status = std::system(child.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: Xlib ended the process; 3: the loop ended otherwise";
}

TEST_F(DesktopGui, WindowKeepsItsWidthAndMinimumHeight) {
  int width = 0, height = 0, narrow_width = 0, short_height = 0;
  bool hidden_at_start = false;
  fs::path snapshot = root_ / "snapshot.png";
  run_session(root_, ApplicationBuilder(), test_context(page_), [&](Session& s) {
    GtkWindow* window = s.main->gtk_window();
    hidden_at_start = gtk_widget_get_visible(GTK_WIDGET(window)) == FALSE;
    s.main->show_gtk();
    spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)) != FALSE; });
    gtk_window_get_size(window, &width, &height);
    gtk_window_resize(window, 700, 200);
    spin_until([&] {
      int w = 0, h = 0;
      gtk_window_get_size(window, &w, &h);
      return h != height;
    });
    gtk_window_get_size(window, &narrow_width, &short_height);

    bool taken = false;
    std::pair<bool*, fs::path*> snapshot_target(&taken, &snapshot);
    webkit_web_view_get_snapshot(
        s.main->web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<std::pair<bool*, fs::path*>*>(data);
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
          if (surface != nullptr) {
            cairo_surface_write_to_png(surface, out->second->c_str());
            cairo_surface_destroy(surface);
          }
          *out->first = true;
        },
        &snapshot_target);
    spin_until([&] { return taken; });
  });
  EXPECT_TRUE(hidden_at_start);
  EXPECT_EQ(width, 380);
  EXPECT_EQ(height, 760);
  EXPECT_EQ(narrow_width, 380);
  EXPECT_EQ(short_height, 480);
  cairo_surface_t* image = cairo_image_surface_create_from_png(snapshot.c_str());
  ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(image), 380);
  const auto pixel = [&](int x, int y) {
    const unsigned char* row = cairo_image_surface_get_data(image) + y * cairo_image_surface_get_stride(image);
    return std::array<int, 3>{row[x * 4 + 2], row[x * 4 + 1], row[x * 4]};
  };
  EXPECT_EQ(pixel(20, 20), (std::array<int, 3>{200, 30, 60}));   // the box
  EXPECT_EQ(pixel(200, 300), (std::array<int, 3>{18, 52, 86}));  // the page
  cairo_surface_destroy(image);
}

// The icon as the window manager reads it from the window: _NET_WM_ICON,
// the width and height, then one ARGB value per pixel (each in a long,
// X11's form of 32-bit properties, which may come sign-extended).
std::vector<std::uint32_t> net_wm_icon(GtkWindow* window) {
  GdkAtom type = GDK_NONE;
  gint format = 0;
  gint length = 0;
  guchar* data = nullptr;
  const gboolean found = gdk_property_get(gtk_widget_get_window(GTK_WIDGET(window)),
                                          gdk_atom_intern_static_string("_NET_WM_ICON"), GDK_NONE, 0, 1 << 20, FALSE,
                                          &type, &format, &length, &data);
  std::vector<std::uint32_t> values;
  if (found != FALSE && format == 32) {
    const auto* longs = reinterpret_cast<const long*>(data);
    for (std::size_t i = 0; i < length / sizeof(long); ++i) values.push_back(static_cast<std::uint32_t>(longs[i]));
  }
  g_free(data);
  return values;
}

TEST_F(DesktopGui, TheWindowCarriesTheDefaultIcon) {
  // Not square, every byte different and alpha partly clear: a swapped
  // side, a wrong row length, a channel order or a lost alpha shows.
  Rgba icon{.width = 5, .height = 3, .pixels = {}};
  std::vector<std::uint32_t> expected{5, 3};
  for (int i = 0; i < 15; ++i) {
    const std::array<std::uint8_t, 4> rgba{std::uint8_t(3 * i), std::uint8_t(100 + 3 * i), std::uint8_t(200 + i),
                                           std::uint8_t(40 + 10 * i)};
    icon.pixels.insert(icon.pixels.end(), rgba.begin(), rgba.end());
    expected.push_back(std::uint32_t(rgba[3]) << 24 | std::uint32_t(rgba[0]) << 16 | std::uint32_t(rgba[1]) << 8 |
                       rgba[2]);
  }
  AppContext context = test_context(page_);
  context.default_window_icon = icon;
  std::vector<std::uint32_t> shown;
  run_session(root_, ApplicationBuilder(), std::move(context), [&](Session& s) {
    gtk_widget_realize(GTK_WIDGET(s.main->gtk_window()));
    shown = net_wm_icon(s.main->gtk_window());
  });
  EXPECT_EQ(shown, expected);

  context = test_context(page_);
  icon.pixels.pop_back();
  context.default_window_icon = icon;
  auto refused = ApplicationBuilder().build(std::move(context));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the default window icon's pixels do not match its size");
}

// WebKit's processes that are this process's children and still running
// (a zombie has ended: its storage is written).
int web_processes_left() {
  int left = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string text;
    try {
      std::ifstream stat(entry.path() / "stat");
      text.assign(std::istreambuf_iterator<char>(stat), {});
    } catch (const std::ios_base::failure&) {
      continue;  // the process ended between the listing and the read
    }
    // "pid (name) state ppid ..."; the name may hold spaces and brackets.
    const auto name_end = text.rfind(')');
    if (name_end == std::string::npos || text.find("(WebKit") == std::string::npos) continue;
    std::istringstream rest(text.substr(name_end + 1));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    if (parent == getpid() && state != 'Z') ++left;
  }
  return left;
}

TEST_F(DesktopGui, WebStorageSurvivesARestart) {
  run_session(root_, ApplicationBuilder(), test_context(page_), [&](Session& s) {
    run_in_page(s.main->web_view(), "localStorage.setItem('orvena-settings', '{\"wasOn\":true}'); return null;");
  });
  // The ended session's storage process writes what it holds as it goes; a
  // new one started before then would read the old file.
  ASSERT_TRUE(spin_until([] { return web_processes_left() == 0; }));
  Json stored;
  run_session(root_, ApplicationBuilder(), test_context(page_), [&](Session& s) {
    stored = run_in_page(s.main->web_view(), "return localStorage.getItem('orvena-settings');");
  });
  EXPECT_EQ(stored, Json("{\"wasOn\":true}"));
  EXPECT_TRUE(fs::exists(root_ / "data/com.orvena.desktoptest/webview"));
}

// The program ends with _exit() once its loop is over, without tearing the
// web context down: a value the page stored just before must still be there
// for the next launch. The writer is this test binary run again in a child
// process, ending the same way.
TEST_F(DesktopGui, WebStorageSurvivesTheProgramsWayOut) {
  if (const char* writer_root = std::getenv("ORVENA_STORAGE_WRITER")) {
    const int code = run_session(writer_root, ApplicationBuilder(), test_context(page_), [](Session& s) {
      run_in_page(s.main->web_view(), "localStorage.setItem('orvena-onboarded', '1'); return null;");
    });
    std::fflush(nullptr);
    _exit(code);
  }
  const std::string child = "ORVENA_STORAGE_WRITER=" + root_.string() +
                            " /proc/" + std::to_string(getpid()) + "/exe --gtest_filter=DesktopGui.WebStorageSurvivesTheProgramsWayOut"
                            " >/dev/null 2>&1";
  // The writer's web processes outlive it and write the storage on their way
  // out; as their new parent this process sees when they have ended.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ASSERT_EQ(std::system(child.c_str()), 0);
  ASSERT_TRUE(spin_until([] { return web_processes_left() == 0; }));
  Json stored;
  run_session(root_, ApplicationBuilder(), test_context(page_), [&](Session& s) {
    stored = run_in_page(s.main->web_view(), "return localStorage.getItem('orvena-onboarded');");
  });
  EXPECT_EQ(stored, Json("1"));
}

bool bus_name_has_owner(const char* name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  g_object_unref(bus);
  return owned != FALSE;
}

TEST_F(DesktopGui, ARestartEndsTheLoopAndGivesTheInstanceNameUp) {
  ApplicationBuilder builder;
  builder.single_instance({});
  bool owned_while_running = false;
  Session session;
  run_session(
      root_, std::move(builder), test_context(page_),
      [&](Session& s) {
        owned_while_running = bus_name_has_owner("com.orvena.desktoptest");
        s.app->restart();
      },
      &session);
  EXPECT_TRUE(owned_while_running);
  EXPECT_TRUE(session.app->restart_requested());
  // The program execs itself now, with this object still alive: the new
  // process must find the name free, or it would hand over to itself.
  EXPECT_FALSE(bus_name_has_owner("com.orvena.desktoptest"));
  EXPECT_EQ(session.run_events, (std::vector<RunEvent>{RunEvent::Ready, RunEvent::ExitRequested, RunEvent::Exit}));
}

// Waits until the page's `prefers-color-scheme` says `dark` (or not), and
// what the view shows before the page paints is as dark (or light): no
// white sheet flashing up in a dark window.
bool page_turns(WebKitWebView* view, bool dark) {
  return spin_until([&] {
    GdkRGBA unpainted{};
    webkit_web_view_get_background_color(view, &unpainted);
    const double luminance = 0.2126 * unpainted.red + 0.7152 * unpainted.green + 0.0722 * unpainted.blue;
    return (luminance < 0.5) == dark &&
           run_in_page(view, "return matchMedia('(prefers-color-scheme: dark)').matches;") == Json(dark);
  });
}

// GNOME's interface settings, in memory (the GUI tests run with
// GSETTINGS_BACKEND=memory): what GNOME says when no portal does.
class GnomeColorScheme {
 public:
  explicit GnomeColorScheme(const char* value) : settings_(g_settings_new("org.gnome.desktop.interface")) {
    set(value);
  }
  ~GnomeColorScheme() {
    g_settings_reset(settings_, "color-scheme");
    g_object_unref(settings_);
  }
  void set(const char* value) { EXPECT_TRUE(g_settings_set_string(settings_, "color-scheme", value)); }

 private:
  GSettings* settings_;
};

TEST_F(DesktopGui, ThePageFollowsThePortalsColourScheme) {
  PortalSettings portal({.color_scheme = 1});
  ASSERT_TRUE(portal.owned());
  GnomeColorScheme gnome("prefer-light");  // the portal speaks first
  std::vector<bool> seen;
  run_session(root_, ApplicationBuilder(), test_context(page_), [&](Session& s) {
    WebKitWebView* view = s.main->web_view();
    seen.push_back(page_turns(view, true));
    portal.set_color_scheme(2);
    seen.push_back(page_turns(view, false));
    portal.set_color_scheme(1);
    seen.push_back(page_turns(view, true));
    portal.set_color_scheme(0);  // no preference: GNOME's says light
    seen.push_back(page_turns(view, false));
  });
  EXPECT_EQ(seen, std::vector<bool>(4, true));
}

TEST_F(DesktopGui, AnOlderPortalAndOneThatComesLaterAreFollowed) {
  GnomeColorScheme gnome("default");
  std::vector<bool> seen;
  int reads = 0;
  run_session(root_, ApplicationBuilder(), test_context(page_), [&](Session& s) {
    WebKitWebView* view = s.main->web_view();
    seen.push_back(page_turns(view, false));
    {
      PortalSettings portal({.color_scheme = 1, .has_read_one = false});
      ASSERT_TRUE(portal.owned());
      seen.push_back(page_turns(view, true));
      reads = portal.reads();
    }
    seen.push_back(page_turns(view, false));  // gone: GNOME's default, GTK's own light
  });
  EXPECT_EQ(seen, std::vector<bool>(3, true));
  EXPECT_GE(reads, 1);
}

TEST_F(DesktopGui, WithoutAPortalGnomesSettingDecides) {
  GnomeColorScheme gnome("prefer-dark");
  std::vector<bool> seen;
  run_session(root_, ApplicationBuilder(), test_context(page_), [&](Session& s) {
    WebKitWebView* view = s.main->web_view();
    seen.push_back(page_turns(view, true));
    gnome.set("default");
    seen.push_back(page_turns(view, false));
    gnome.set("prefer-dark");
    seen.push_back(page_turns(view, true));
  });
  EXPECT_EQ(seen, std::vector<bool>(3, true));
  // The application is gone: GTK's own setting is as the desktop left it.
  gboolean dark = TRUE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  EXPECT_FALSE(dark);
}

}  // namespace
}  // namespace orvena::desktop::testing
