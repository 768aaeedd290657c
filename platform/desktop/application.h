// The desktop application over GTK 3 and WebKitGTK: a GtkApplication with
// the context's identifier (unique per user on the session bus), its
// windows each showing the context's start page from the embedded assets at
// orvena://localhost/, the bridge into every page, managed state, status
// items, an asynchronous runtime, and the run events Ready, Reopen,
// ExitRequested and Exit.
//
//   ApplicationBuilder builder;
//   builder.single_instance({.on_second_instance = on_second_instance})
//          .setup(setup_app).invoke_handler(command_handler).on_window_event(on_window_event);
//   builder.manage("state", engine_wrapper);
//   auto app = builder.build(std::move(context));
//   if (!app) fatal("Error while building ORVENA", app.error());
//   int code = (*app)->run(argv, on_run_event);   // returns when the loop ends
//
// The GTK thread runs the loop, the setup hook, the run and window events
// and synchronous commands; `run` is called on the thread that built the
// application, which becomes the GTK thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/desktop/app_context.h"
#include "platform/desktop/app_handle.h"
#include "platform/desktop/command.h"
#include "platform/desktop/managed_state.h"
#include "platform/desktop/plugins.h"
#include "platform/desktop/tray.h"

namespace orvena::desktop {

// What a window event handler may do with the event: a close request can be
// cancelled.
struct WindowEventRequest {
  WindowEvent kind;
  bool close_prevented = false;
  void prevent_close() { close_prevented = true; }
};

// Hooks that start threads or tasks keep the handle they are given; it
// stays valid for the life of the process.
using SetupHook = std::function<Status(const std::shared_ptr<AppHandle>& app)>;
using InvokeHandler = std::function<bool(const std::shared_ptr<AppHandle>& app, const Call& call)>;
using WindowEventHandler = std::function<void(AppHandle& app, WindowHandle& window, WindowEventRequest& event)>;
using RunEventHandler = std::function<void(AppHandle& app, RunEvent event)>;

class Application;

class ApplicationBuilder {
 public:
  ApplicationBuilder();
  ApplicationBuilder& single_instance(SingleInstance plugin);
  ApplicationBuilder& autostart(std::shared_ptr<Autostart> plugin);
  ApplicationBuilder& setup(SetupHook hook);
  ApplicationBuilder& invoke_handler(InvokeHandler handler);
  ApplicationBuilder& on_window_event(WindowEventHandler handler);
  // The status-item backend; the AppIndicator one unless replaced.
  ApplicationBuilder& tray_backend(std::unique_ptr<TrayBackend> backend);
  template <class T>
  ApplicationBuilder& manage(std::string name, std::shared_ptr<T> value) {
    (void)state_->manage(std::move(name), std::move(value));
    return *this;
  }

  // Initialises GTK and registers the application on the session bus. Fails
  // when there is no display or the context is unusable.
  Expected<std::shared_ptr<Application>> build(AppContext context);

 private:
  friend class Application;
  std::optional<SingleInstance> single_instance_;
  std::shared_ptr<Autostart> autostart_;
  SetupHook setup_;
  InvokeHandler invoke_handler_;
  WindowEventHandler window_event_handler_;
  std::unique_ptr<TrayBackend> tray_backend_;
  std::shared_ptr<ManagedState> state_;
};

class Application final : public AppHandle, public std::enable_shared_from_this<Application> {
 public:
  ~Application() override;

  // Runs the event loop until exit(). A later launch that handed over to a
  // running instance returns 0 at once, without a window. Returns the code
  // given to exit(); `restart_requested()` then tells a restart apart.
  // Before a restart returns, the single-instance name on the session bus is
  // given up, so the new process becomes the running instance.
  int run(const std::vector<std::string>& args, RunEventHandler on_run_event);
  bool restart_requested() const;
  // True when this process handed its launch to a running instance.
  bool is_remote() const;

  const AppContext& context() const override;
  std::shared_ptr<WindowHandle> window(std::string_view label) override;
  Status emit(std::string_view event, std::string payload_json) override;
  ManagedState& state() override;
  Expected<std::filesystem::path> config_dir() const override;
  Expected<std::filesystem::path> data_dir() const override;
  Expected<std::filesystem::path> program_path() const override;
  Expected<std::filesystem::path> resource_dir() const override;
  std::shared_ptr<Tray> tray(std::string_view id) override;
  void register_tray(std::shared_ptr<Tray> tray) override;
  TrayBackend& tray_backend() override;
  TaskPool& runtime() override;
  std::shared_ptr<Autostart> autostart() override;
  void exit(int code) override;
  void restart() override;

  // The Reopen run event, as the desktop's "activate" request delivers it.
  void reopen();

  struct Impl;

 private:
  explicit Application(std::unique_ptr<Impl> impl);
  friend class ApplicationBuilder;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvena::desktop
