/*
 * Builds a GTK window around a WebKitGTK view of the application's own pages and carries messages
 * both ways. A message from the page is checked and parsed in on_message_gtk, then handed to a
 * callback with a Reply that may be answered later and from another thread. Events for the page
 * run as scripts, or wait in held_events_ until a load has finished. Methods ending in _gtk work
 * on widgets and belong on the GTK thread; their counterparts without the suffix post the work
 * there and return at once.
 */
#include "platform/desktop/detail/web_window.h"

#include <exception>
#include <utility>

#include "platform/desktop/detail/x11_display.h"
#include "platform/desktop/main_thread.h"

namespace orvena::desktop::detail {
namespace {

bool is_app_uri(const char* uri) {
  // substr cuts the length to what is there, so a URI shorter than the origin simply compares
  // unequal. A null URI counts as foreign.
  return uri != nullptr && std::string_view(uri).substr(0, kAppOrigin.size()) == kAppOrigin;
}

// Holds WebKit's reply object until the call is answered. Released on the
// GTK thread whichever thread lets go of it last.
class PendingReply {
 public:
  // Both references are needed because the answer may come long after WebKit's signal handler has
  // returned, and the string for it has to be made in the page's context.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
    // Copied out of the object because a posted release runs after the destructor has finished,
    // when this no longer exists.
    auto* reply = reply_;
    auto* context = context_;
    const auto release = [reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (on_gtk_thread()) {
      release();
    } else {
      post_to_gtk(release);
    }
  }
  // A copy would give up the same two references a second time; sharing goes through shared_ptr
  // instead.
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // The promise gets the envelope as a string, parsed by the bridge script.
  void finish_gtk(const std::string& envelope) {
    assert_gtk_thread();
    JSCValue* value = jsc_value_new_string(context_, envelope.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// The deliver function owns a share of pending, so WebKit's reply object lives as long as some
// copy of the Reply does. The envelope is built on the answering thread, and only the hand-over
// moves to the GTK thread. Reply delivers once, so finish_gtk runs at most once for a message.
Reply reply_for(const std::shared_ptr<PendingReply>& pending) {
  return Reply([pending](bool ok, std::string text) {
    std::string envelope = ok ? reply_envelope_ok(text) : reply_envelope_error(text);
    if (on_gtk_thread()) {
      pending->finish_gtk(envelope);
    } else {
      post_to_gtk([pending, envelope = std::move(envelope)] { pending->finish_gtk(envelope); });
    }
  });
}

}  // namespace

std::shared_ptr<WebWindow> WebWindow::create_gtk(WebKitWebContext* context, const WindowConfig& config,
                                                 const std::vector<std::string>& scripts, Callbacks callbacks) {
  assert_gtk_thread();
  // Owned by a shared_ptr from the start, because forward relies on weak_from_this, which gives an
  // empty pointer for an object that no shared_ptr owns.
  std::shared_ptr<WebWindow> window(new WebWindow(config, std::move(callbacks)));
  window->build_gtk(context, scripts);
  return window;
}

WebWindow::~WebWindow() {
  if (settings_ != nullptr) {
    // The settings object is not the window's own and lives on after it, so handlers that carry
    // this must be taken off before the reference is dropped.
    g_signal_handlers_disconnect_by_data(settings_, this);
    g_object_unref(settings_);
  }
  if (shortcuts_ != nullptr) {
    // The closures behind these keys point at menu items, so they go before the menu is destroyed
    // below.
    for (const auto& [key, modifiers] : shortcut_keys_) gtk_accel_group_disconnect_key(shortcuts_, key, modifiers);
    g_object_unref(shortcuts_);
  }
  if (content_ != nullptr) {
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(content_);
  }
  // Attached to its button, the menu is not destroyed with the window.
  if (menu_ != nullptr) gtk_widget_destroy(menu_);
  if (window_ != nullptr) {
    // Disconnected first, so that destroying the widget does not call back into a window that is
    // half gone. The GDK window has to be fetched before the destroy, which takes it away.
    g_signal_handlers_disconnect_by_data(window_, this);
    disown_x11_window_gtk(gtk_widget_get_window(GTK_WIDGET(window_)));
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
}

void WebWindow::build_gtk(WebKitWebContext* context, const std::vector<std::string>& scripts) {
  // Scripts and message handler are registered before the view exists, so the first document
  // already starts with them. They are injected into the top frame only; frames inside the page
  // get none.
  content_ = webkit_user_content_manager_new();
  for (const std::string& source : scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
  }
  const std::string world(kBridgeWorld);
  WebKitUserScript* way_in =
      webkit_user_script_new_for_world(bridge_world_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, way_in);
  webkit_user_script_unref(way_in);
  // In the bridge's world only: no frame's own script can post to it.
  const std::string handler(kMessageHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, handler.c_str(), world.c_str());
  const std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(content_, signal.c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) -> gboolean {
                     static_cast<WebWindow*>(self)->on_message_gtk(value, reply);
                     // TRUE claims the message. The answer may still come later, through the
                     // reference that PendingReply has taken.
                     return TRUE;
                   }),
                   this);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The context and the content manager can be given to a view only while it is constructed, hence
  // g_object_new with properties in place of setters.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content_,
                                       "settings", settings, nullptr));
  g_object_unref(settings);
  // Only the application's own content is ever shown; other navigations and
  // every new window are refused.
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) -> gboolean {
                     // FALSE leaves the decision to WebKit's default handling, while TRUE says
                     // that it was made here. An ignored navigation leaves the present page where
                     // it is.
                     if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }
                     // Responses and new windows have returned by now, so the decision is a
                     // navigation and the cast holds.
                     WebKitNavigationAction* action =
                         webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     if (is_app_uri(uri)) return FALSE;
                     webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     static_cast<WebWindow*>(self)->on_load_changed_gtk(event);
                   }),
                   this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, config_.title.c_str());
  gtk_window_set_default_size(window_, config_.width, config_.height);
  gtk_window_set_resizable(window_, config_.resizable);
  gtk_window_set_decorated(window_, config_.decorations);
  // With GDK_HINT_MAX_SIZE set, both maxima count, so one that is not configured becomes
  // G_MAXSHORT. A max_width of 800 alone gives 800 by 32767.
  GdkGeometry hints{};
  hints.min_width = config_.min_width;
  hints.min_height = config_.min_height;
  hints.max_width = config_.max_width.value_or(G_MAXSHORT);
  hints.max_height = config_.max_height.value_or(G_MAXSHORT);
  gtk_window_set_geometry_hints(window_, nullptr, &hints, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // Needs window_ to exist, because the shortcuts' accelerator group is attached to it.
  build_menu_bar_gtk();
  gtk_box_pack_start(GTK_BOX(column), menu_bar_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), column);
  // Shown one by one, since the menu bar has to stay hidden. Nothing appears on screen until
  // show_gtk shows the window itself.
  gtk_widget_show(GTK_WIDGET(view_));
  gtk_widget_show(column);
  follow_theme_background_gtk();
  // The theme changes with these, shown or hidden window alike.
  settings_ = GTK_SETTINGS(g_object_ref(gtk_widget_get_settings(GTK_WIDGET(window_))));
  for (const char* signal : {"notify::gtk-theme-name", "notify::gtk-application-prefer-dark-theme"}) {
    g_signal_connect(settings_, signal, G_CALLBACK(+[](GtkSettings*, GParamSpec*, gpointer self) {
                       static_cast<WebWindow*>(self)->follow_theme_background_gtk();
                     }),
                     this);
  }
  // Handlers of this signal run in the order they were connected, and the first TRUE ends the
  // round. If the application prevents the close, the hiding handler below is not reached; if not,
  // FALSE passes the event on to it. In the opposite order the window would be hidden without the
  // application being asked.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* window = static_cast<WebWindow*>(self);
                     bool prevent = false;
                     if (window->callbacks_.on_close_request_gtk) window->callbacks_.on_close_request_gtk(*window, prevent);
                     return prevent ? TRUE : FALSE;
                   }),
                   this);
  // The window outlives a close that is not prevented only as a hidden one:
  // GTK would destroy it, and the application addresses it by label.
  g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  // The GDK window exists only from realize on, so a window that starts hidden gets here when it
  // is first shown.
  g_signal_connect(window_, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                     own_x11_window_gtk(gtk_widget_get_window(widget));
                   }),
                   nullptr);
  // Another X client destroyed the window (GDK saw its DestroyNotify). GTK
  // would destroy the widget under the application's feet: it stays, as an
  // empty shell, and the application hears that the window is gone.
  g_signal_connect(window_, "destroy-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* window = static_cast<WebWindow*>(self);
                     if (window->callbacks_.on_destroyed_gtk) window->callbacks_.on_destroyed_gtk(*window);
                     return TRUE;
                   }),
                   this);

  // Loading starts once the handlers are connected, so none of its load-changed signals is missed.
  // It does not wait for the window to be visible: a hidden window loads its page too.
  const std::string start = std::string(kAppOrigin) + config_.start_page;
  webkit_web_view_load_uri(view_, start.c_str());
  if (config_.visible) show_gtk();
}

// The posted work holds only a weak pointer, so a queued call does not keep a closed window alive.
// If the window is gone when its turn comes, the work is dropped without notice; otherwise the
// lock keeps the window alive until the work is done.
template <class F>
void WebWindow::forward(F work) {
  std::weak_ptr<WebWindow> weak = weak_from_this();
  post_to_gtk([weak, work] {
    if (auto window = weak.lock()) work(*window);
  });
}

void WebWindow::show() { forward([](WebWindow& w) { w.show_gtk(); }); }
void WebWindow::unminimize() { forward([](WebWindow& w) { w.unminimize_gtk(); }); }
void WebWindow::set_focus() { forward([](WebWindow& w) { w.set_focus_gtk(); }); }
void WebWindow::hide() { forward([](WebWindow& w) { w.hide_gtk(); }); }

void WebWindow::show_gtk() {
  assert_gtk_thread();
  gtk_widget_show(GTK_WIDGET(window_));
}

void WebWindow::unminimize_gtk() {
  assert_gtk_thread();
  gtk_window_deiconify(window_);
}

void WebWindow::set_focus_gtk() {
  assert_gtk_thread();
  gtk_window_present(window_);
}

void WebWindow::hide_gtk() {
  assert_gtk_thread();
  gtk_widget_hide(GTK_WIDGET(window_));
}

// A header bar inside the window, above the page, empty but for the menu's
// button at its end. Hidden until a menu is to be shown: the window's title
// bar stays the desktop's own.
void WebWindow::build_menu_bar_gtk() {
  menu_bar_ = gtk_header_bar_new();
  menu_button_ = GTK_MENU_BUTTON(gtk_menu_button_new());
  gtk_button_set_image(GTK_BUTTON(menu_button_), gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
  gtk_widget_set_tooltip_text(GTK_WIDGET(menu_button_), "Menu");
  menu_ = gtk_menu_new();
  gtk_menu_button_set_popup(menu_button_, menu_);
  gtk_header_bar_pack_end(GTK_HEADER_BAR(menu_bar_), GTK_WIDGET(menu_button_));
  // Shown already although its bar is not, so that set_menu_gtk has only the bar to switch.
  gtk_widget_show(GTK_WIDGET(menu_button_));
  // Keeps a gtk_widget_show_all on a parent from revealing the bar.
  gtk_widget_set_no_show_all(menu_bar_, TRUE);
  shortcuts_ = gtk_accel_group_new();
  gtk_window_add_accel_group(window_, shortcuts_);
}

void WebWindow::set_menu(WindowMenu menu, bool shown) {
  forward([menu = std::move(menu), shown](WebWindow& w) { w.set_menu_gtk(menu, shown); });
}

// Replaces the whole menu: callback, items and shortcuts of the earlier one go before the new
// entries are added.
void WebWindow::set_menu_gtk(WindowMenu menu, bool shown) {
  assert_gtk_thread();
  on_menu_ = std::move(menu.on_menu);
  gtk_container_foreach(GTK_CONTAINER(menu_), +[](GtkWidget* item, gpointer) { gtk_widget_destroy(item); }, nullptr);
  // The old closures point at the items just destroyed, so their keys must go as well. The
  // exchange leaves the list empty for the new keys.
  for (const auto& [key, modifiers] : std::exchange(shortcut_keys_, {})) {
    gtk_accel_group_disconnect_key(shortcuts_, key, modifiers);
  }
  for (const MenuEntry& entry : menu.entries) {
    if (entry.is_separator()) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
      continue;
    }
    GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
    gtk_widget_set_sensitive(item, entry.enabled);
    // The item gets its own copy of the id, freed along with it, because menu is gone once this
    // method returns.
    g_object_set_data_full(G_OBJECT(item), "orvena-id", g_strdup(entry.id.c_str()), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* chosen, gpointer self) {
                       static_cast<WebWindow*>(self)->menu_chosen_gtk(
                           static_cast<const char*>(g_object_get_data(G_OBJECT(chosen), "orvena-id")));
                     }),
                     this);
    // The key stays 0 when the shortcut is empty or cannot be parsed, and the entry then works by
    // click alone. "<Control>q" gives the key q with the Control modifier.
    guint key = 0;
    GdkModifierType modifiers{};
    if (!entry.shortcut.empty()) gtk_accelerator_parse(entry.shortcut.c_str(), &key, &modifiers);
    if (key != 0) {
      // This only displays the key beside the text; the accelerator group below makes it work.
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))), key, modifiers);
      // On the window, not the entry: the key works while the bar is hidden.
      GClosure* closure = g_cclosure_new(
          G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer item) -> gboolean {
            // A disabled entry leaves the key unhandled. An enabled one is activated like a click,
            // so both ways end in menu_chosen_gtk.
            if (!gtk_widget_is_sensitive(GTK_WIDGET(item))) return FALSE;
            gtk_menu_item_activate(GTK_MENU_ITEM(item));
            return TRUE;
          }),
          item, nullptr);
      gtk_accel_group_connect(shortcuts_, key, modifiers, GtkAccelFlags(0), closure);
      shortcut_keys_.emplace_back(key, modifiers);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
  }
  gtk_widget_show_all(menu_);
  // A menu without entries hides the bar even when shown is true.
  gtk_widget_set_visible(menu_bar_, shown && !menu.entries.empty());
}

void WebWindow::menu_chosen_gtk(const std::string& id) {
  if (on_menu_) on_menu_(id);
}

// What the web view shows until the page has painted: the theme's window
// colour, light or dark as the desktop is, rather than WebKit's white sheet
// flashing up before a dark page.
void WebWindow::follow_theme_background_gtk() {
  GdkRGBA color{};
  // A theme that does not define this colour leaves the view's background as it was.
  if (!gtk_style_context_lookup_color(gtk_widget_get_style_context(GTK_WIDGET(window_)), "theme_bg_color", &color)) {
    return;
  }
  // A translucent theme colour would let what lies behind the view show through.
  color.alpha = 1.0;
  webkit_web_view_set_background_color(view_, &color);
}

void WebWindow::deliver_event_gtk(std::string_view event, std::string_view payload_json) {
  assert_gtk_thread();
  if (page_loaded_) {
    evaluate_gtk(event_script(event, payload_json));
    return;
  }
  // One payload is held for each event name: a newer one replaces the older but keeps its place.
  // Holding a=1, b=2 and then a=3 later delivers a=3 followed by b=2, so a sender cannot count on
  // each payload reaching a page that is still loading.
  for (auto& [name, payload] : held_events_) {
    if (name == event) {
      payload = payload_json;
      return;
    }
  }
  held_events_.emplace_back(event, payload_json);
}

// Until a page has loaded, a script sent to it would run in the document it
// replaces, or nowhere: events wait for the page's bridge.
void WebWindow::on_load_changed_gtk(WebKitLoadEvent event) {
  if (event == WEBKIT_LOAD_STARTED) {
    page_loaded_ = false;
    return;
  }
  // The steps between start and finish are passed over. If the view ends up on a foreign page,
  // page_loaded_ stays false and the events remain held.
  if (event != WEBKIT_LOAD_FINISHED || !shows_app_content_gtk()) return;
  // Set before the held events are sent, and the list is emptied before the first script is
  // evaluated, so a later load does not send them again.
  page_loaded_ = true;
  for (const auto& [name, payload] : std::exchange(held_events_, {})) evaluate_gtk(event_script(name, payload));
}

void WebWindow::evaluate_gtk(const std::string& script) {
  assert_gtk_thread();
  // Without a world name the script runs among the page's own scripts, not in kBridgeWorld. No
  // callback is given, so an error in the script is not reported here.
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

bool WebWindow::shows_app_content_gtk() const {
  assert_gtk_thread();
  return is_app_uri(webkit_web_view_get_uri(view_));
}

// Each early exit answers with an error, so the page's promise does not stay open. The callback
// may keep a copy of reply and answer after this method has returned. If it answers and then
// throws, the error sent from the catch block is ignored, because a Reply takes only its first
// answer.
void WebWindow::on_message_gtk(JSCValue* value, WebKitScriptMessageReply* webkit_reply) {
  assert_gtk_thread();
  auto pending = std::make_shared<PendingReply>(webkit_reply, jsc_value_get_context(value));
  Reply reply = reply_for(pending);
  // Nothing thrown below may cross back into WebKit's C code.
  try {
    // Checked for each message against the address the view shows at that moment, not once when
    // the page is loaded.
    if (!shows_app_content_gtk()) {
      reply.error("bridge calls are accepted only from the application's own content");
      return;
    }
    if (!jsc_value_is_string(value)) {
      reply.error("invalid bridge message");
      return;
    }
    char* text = jsc_value_to_string(value);
    auto message = parse_bridge_message(text);
    g_free(text);
    if (!message) {
      reply.error(message.error().message());
      return;
    }
    if (callbacks_.on_message_gtk) {
      callbacks_.on_message_gtk(*this, std::move(*message), reply);
    } else {
      reply.error("no handler for bridge calls");
    }
  } catch (const std::exception& e) {
    reply.error(std::string("internal error: ") + e.what());
  } catch (...) {
    reply.error("internal error");
  }
}

}  // namespace orvena::desktop::detail
