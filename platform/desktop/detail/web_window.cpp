#include "platform/desktop/detail/web_window.h"

#include <exception>

#include "platform/desktop/main_thread.h"

namespace orvena::desktop::detail {
namespace {

bool is_app_uri(const char* uri) {
  return uri != nullptr && std::string_view(uri).substr(0, kAppOrigin.size()) == kAppOrigin;
}

// Holds WebKit's reply object until the call is answered. Released on the
// GTK thread whichever thread lets go of it last.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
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
  std::shared_ptr<WebWindow> window(new WebWindow(config, std::move(callbacks)));
  window->build_gtk(context, scripts);
  return window;
}

WebWindow::~WebWindow() {
  if (settings_ != nullptr) {
    g_signal_handlers_disconnect_by_data(settings_, this);
    g_object_unref(settings_);
  }
  if (content_ != nullptr) {
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(content_);
  }
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
}

void WebWindow::build_gtk(WebKitWebContext* context, const std::vector<std::string>& scripts) {
  content_ = webkit_user_content_manager_new();
  for (const std::string& source : scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
  }
  const std::string handler(kMessageHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, handler.c_str(), nullptr);
  const std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(content_, signal.c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) -> gboolean {
                     static_cast<WebWindow*>(self)->on_message_gtk(value, reply);
                     return TRUE;
                   }),
                   this);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content_,
                                       "settings", settings, nullptr));
  g_object_unref(settings);
  // Only the application's own content is ever shown; other navigations and
  // every new window are refused.
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) -> gboolean {
                     if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }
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

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, config_.title.c_str());
  gtk_window_set_default_size(window_, config_.width, config_.height);
  gtk_window_set_resizable(window_, config_.resizable);
  gtk_window_set_decorated(window_, config_.decorations);
  GdkGeometry hints{};
  hints.min_width = config_.min_width;
  hints.min_height = config_.min_height;
  hints.max_width = config_.max_width.value_or(G_MAXSHORT);
  hints.max_height = config_.max_height.value_or(G_MAXSHORT);
  gtk_window_set_geometry_hints(window_, nullptr, &hints, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  follow_theme_background_gtk();
  // The theme changes with these, shown or hidden window alike.
  settings_ = GTK_SETTINGS(g_object_ref(gtk_widget_get_settings(GTK_WIDGET(window_))));
  for (const char* signal : {"notify::gtk-theme-name", "notify::gtk-application-prefer-dark-theme"}) {
    g_signal_connect(settings_, signal, G_CALLBACK(+[](GtkSettings*, GParamSpec*, gpointer self) {
                       static_cast<WebWindow*>(self)->follow_theme_background_gtk();
                     }),
                     this);
  }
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

  const std::string start = std::string(kAppOrigin) + config_.start_page;
  webkit_web_view_load_uri(view_, start.c_str());
  if (config_.visible) show_gtk();
}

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

// What the web view shows until the page has painted: the theme's window
// colour, light or dark as the desktop is, rather than WebKit's white sheet
// flashing up before a dark page.
void WebWindow::follow_theme_background_gtk() {
  GdkRGBA color{};
  if (!gtk_style_context_lookup_color(gtk_widget_get_style_context(GTK_WIDGET(window_)), "theme_bg_color", &color)) {
    return;
  }
  color.alpha = 1.0;
  webkit_web_view_set_background_color(view_, &color);
}

void WebWindow::evaluate_gtk(const std::string& script) {
  assert_gtk_thread();
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

bool WebWindow::shows_app_content_gtk() const {
  assert_gtk_thread();
  return is_app_uri(webkit_web_view_get_uri(view_));
}

void WebWindow::on_message_gtk(JSCValue* value, WebKitScriptMessageReply* webkit_reply) {
  assert_gtk_thread();
  auto pending = std::make_shared<PendingReply>(webkit_reply, jsc_value_get_context(value));
  Reply reply = reply_for(pending);
  // Nothing thrown below may cross back into WebKit's C code.
  try {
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
