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

  void show_gtk();
  void unminimize_gtk();
  void set_focus_gtk();
  void hide_gtk();
  void evaluate_gtk(const std::string& script);
  // The page shown is the application's own content.
  bool shows_app_content_gtk() const;

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }

 private:
  WebWindow(WindowConfig config, Callbacks callbacks) : config_(std::move(config)), callbacks_(std::move(callbacks)) {}
  void build_gtk(WebKitWebContext* context, const std::vector<std::string>& scripts);
  void follow_theme_background_gtk();
  void on_message_gtk(JSCValue* value, WebKitScriptMessageReply* reply);
  template <class F>
  void forward(F work);

  WindowConfig config_;
  Callbacks callbacks_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GtkSettings* settings_ = nullptr;
};

}  // namespace orvena::desktop::detail
