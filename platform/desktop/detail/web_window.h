// One window of the application: a GtkWindow holding a WebKitWebView that
// shows the application's own content, with the bridge scripts injected and
// the bridge's message handler attached. Navigations away from the
// application's origin and new windows are refused. Created, used and
// destroyed on the GTK thread; the WindowHandle members forward to it from
// any thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/desktop/app_context.h"
#include "platform/desktop/app_handle.h"
#include "platform/desktop/bridge_script.h"
#include "platform/desktop/command.h"

namespace orvena::desktop::detail {

inline constexpr std::string_view kAppScheme = "orvena";
inline constexpr std::string_view kAppOrigin = "orvena://localhost/";

class WebWindow final : public WindowHandle, public std::enable_shared_from_this<WebWindow> {
 public:
  struct Callbacks {
    // A close request; set `prevent` to keep the window.
    std::function<void(WebWindow& window, bool& prevent)> on_close_request_gtk;
    // Another program destroyed the window: it is gone for good (the widget
    // stays, with nothing to show).
    std::function<void(WebWindow& window)> on_destroyed_gtk;
    // A call from the page, already checked to come from the application's
    // content; `reply` answers it.
    std::function<void(WebWindow& window, BridgeMessage message, Reply reply)> on_message_gtk;
  };

  static std::shared_ptr<WebWindow> create_gtk(WebKitWebContext* context, const WindowConfig& config,
                                               const std::vector<std::string>& scripts, Callbacks callbacks);
  ~WebWindow() override;

  const std::string& label() const override { return config_.label; }
  void show() override;
  void unminimize() override;
  void set_focus() override;
  void hide() override;
  void set_menu(WindowMenu menu, bool shown) override;

  void show_gtk();
  void unminimize_gtk();
  void set_focus_gtk();
  void hide_gtk();
  void set_menu_gtk(WindowMenu menu, bool shown);
  void evaluate_gtk(const std::string& script);
  // Sends the event to the page's listeners; while a page is loading, the
  // latest payload of each event waits for it.
  void deliver_event_gtk(std::string_view event, std::string_view payload_json);
  // The page shown is the application's own content.
  bool shows_app_content_gtk() const;

  GtkWindow* gtk_window() const { return window_; }
  // The bar that holds the menu's button, and the button.
  GtkWidget* menu_bar() const { return menu_bar_; }
  GtkMenuButton* menu_button() const { return menu_button_; }
  WebKitWebView* web_view() const { return view_; }

 private:
  WebWindow(WindowConfig config, Callbacks callbacks) : config_(std::move(config)), callbacks_(std::move(callbacks)) {}
  void build_gtk(WebKitWebContext* context, const std::vector<std::string>& scripts);
  void follow_theme_background_gtk();
  void on_message_gtk(JSCValue* value, WebKitScriptMessageReply* reply);
  void on_load_changed_gtk(WebKitLoadEvent event);
  void build_menu_bar_gtk();
  void menu_chosen_gtk(const std::string& id);
  template <class F>
  void forward(F work);

  WindowConfig config_;
  Callbacks callbacks_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GtkSettings* settings_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  GtkMenuButton* menu_button_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkAccelGroup* shortcuts_ = nullptr;
  std::vector<std::pair<guint, GdkModifierType>> shortcut_keys_;
  std::function<void(const std::string& id)> on_menu_;
  bool page_loaded_ = false;
  std::vector<std::pair<std::string, std::string>> held_events_;
};

}  // namespace orvena::desktop::detail
