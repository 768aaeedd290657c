/*
 * Builds the GTK application, its web context and its windows, and carries events between pages,
 * hooks and other threads. ApplicationBuilder::build collects the hooks into one Impl, registers
 * on the session bus and, in the primary process, prepares the web context and task pool.
 * Application::run then enters the loop, where the first local command line creates the windows,
 * runs setup and reports Ready. Methods ending in _gtk run on the GTK thread; emit, reopen, exit
 * and restart get there through post_to_gtk. The window and tray maps are shared between threads
 * under Impl::mutex.
 */
#include "platform/desktop/application.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <exception>
#include <map>
#include <mutex>

#include "common/log.h"
#include "platform/desktop/ayatana_tray.h"
#include "platform/desktop/detail/color_scheme_follower.h"
#include "platform/desktop/detail/web_window.h"
#include "platform/desktop/detail/x11_display.h"
#include "platform/desktop/main_thread.h"
#include "platform/desktop/paths.h"
#include "platform/desktop/task_pool.h"

namespace orvena::desktop {

namespace {

using detail::WebWindow;

constexpr std::string_view kLogTarget = "orvena::desktop";

// Exact, case-sensitive match; an empty list contains nothing, so an empty permission list grants
// nothing.
bool contains(const std::vector<std::string>& list, std::string_view value) {
  for (const std::string& item : list) {
    if (item == value) return true;
  }
  return false;
}

// Copies the pixels: the image lives as long as the windows that show it.
GdkPixbuf* pixbuf_from_rgba(const Rgba& image) {
  // g_bytes_new makes the copy. The pixbuf takes its own reference to the bytes, so dropping ours
  // below leaves the pixels alive.
  GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// Four bytes per pixel: a 32 by 32 icon needs exactly 4096 bytes. The sides are widened before
// they are multiplied, so the product is computed in size_t. build checks this first, because
// GdkPixbuf reads rows of width * 4 bytes on the strength of the stated size.
bool well_formed(const Rgba& image) {
  return image.width > 0 && image.height > 0 &&
         image.pixels.size() == static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4;
}

}  // namespace

// State behind Application, filled by build before the Application exists. It has no destructor
// for the raw GObject pointers, so build's failure paths and ~Application release them by hand.
struct Application::Impl {
  AppContext context;
  std::shared_ptr<ManagedState> state;
  std::optional<SingleInstance> single_instance;
  std::shared_ptr<Autostart> autostart;
  // Holds an error until build stores the result of running_program(). A failure there does not
  // stop the build; it comes out of program_path() and resource_dir().
  Expected<std::filesystem::path> program = Error("not built");
  SetupHook setup;
  InvokeHandler invoke_handler;
  WindowEventHandler window_event_handler;
  RunEventHandler run_event_handler;
  std::unique_ptr<TrayBackend> tray_backend;
  std::unique_ptr<TaskPool> runtime;

  // Not owning: the Application owns this Impl and sets the pointer in its constructor, before any
  // signal is connected.
  Application* owner = nullptr;
  GtkApplication* gtk_app = nullptr;
  // Stays null in a remote process, which shows no windows.
  WebKitWebContext* web_context = nullptr;
  // The windows follow the desktop's light or dark preference.
  std::unique_ptr<detail::ColorSchemeFollower> color_scheme;
  // True when another process already owns the identifier; the web context and the runtime are
  // then not created.
  bool remote = false;
  // Set by the first local command line. It keeps startup from running twice, holds back Reopen
  // until then, and tells finish_gtk that there is a hold to release.
  bool ready = false;

  mutable std::mutex mutex;  // guards windows, trays, exit_requested
  std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> windows;
  std::map<std::string, std::shared_ptr<Tray>, std::less<>> trays;
  bool exit_requested = false;
  // Written on the GTK thread and returned by run once the loop has ended.
  int exit_code = 0;
  bool restart = false;

  // Called from inside GLib's C main loop, so a std::exception from the handler is logged here
  // instead of unwinding through C frames.
  void run_event_gtk(RunEvent event) {
    if (!run_event_handler) return;
    try {
      run_event_handler(*owner, event);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "run event handler failed: %s\n", e.what());
    }
  }

  // Last step of an exit, posted by request_exit. Both events go out before the loop is told to
  // quit, so the handler still finds the windows and trays in place.
  void finish_gtk(int code, bool restart_after) {
    assert_gtk_thread();
    // ExitRequested is never refused: the handler only hears of it.
    run_event_gtk(RunEvent::ExitRequested);
    run_event_gtk(RunEvent::Exit);
    exit_code = code;
    restart = restart_after;
    // The hold was taken when ready was set; an exit that comes before startup has none to give
    // back.
    if (ready) g_application_release(G_APPLICATION(gtk_app));
    g_application_quit(G_APPLICATION(gtk_app));
  }

  // Callable from other threads. The first request wins: after exit(3), a later restart() returns
  // at the check, and the code stays 3 with no restart. This also covers a handler that calls
  // exit() again during ExitRequested.
  void request_exit(int code, bool restart_after) {
    {
      std::lock_guard lock(mutex);
      if (exit_requested) return;
      exit_requested = true;
    }
    post_to_gtk([this, code, restart_after] { finish_gtk(code, restart_after); });
  }

  // Creates web_context with its storage under the application's own data and cache directories.
  // If either directory cannot be determined it returns an error before any WebKit object is made.
  Status create_web_context() {
    auto data = app_data_dir(context.identifier);
    if (!data) return Error("No data directory for the web view", std::move(data).error());
    auto cache = app_cache_dir(context.identifier);
    if (!cache) return Error("No cache directory for the web view", std::move(cache).error());
    // Persistent: the page keeps its settings in local storage across runs.
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", (*data / "webview").c_str(), "base-cache-directory", (*cache / "webview").c_str(),
        nullptr);
    web_context = webkit_web_context_new_with_website_data_manager(manager);
    // The context keeps its own reference to the manager.
    g_object_unref(manager);
    const std::string scheme(detail::kAppScheme);
    // The Impl goes along as plain user data without a destroy callback, so WebKit does not own
    // it.
    webkit_web_context_register_uri_scheme(
        web_context, scheme.c_str(),
        +[](WebKitURISchemeRequest* request, gpointer self) { static_cast<Impl*>(self)->serve_gtk(request); }, this,
        nullptr);
    // Secure, so the page is a secure context; CORS-enabled, so WebKit lets
    // the scheme's handler serve the top-level document and module loads.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    return {};
  }

  // Answers one request for the application's scheme from the embedded assets. Each path through
  // it finishes the request exactly once, with an error or with a response.
  void serve_gtk(WebKitURISchemeRequest* request) {
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const std::string prefix(detail::kAppOrigin);
    // Starting from an error lets a foreign origin and a missing asset share the failure branch
    // below.
    Expected<ServedAsset> served = Error("only " + prefix + " is served");
    if (uri.compare(0, prefix.size() - 1, prefix, 0, prefix.size() - 1) == 0) {
      std::string path = webkit_uri_scheme_request_get_path(request);
      // The table's fallbacks apply here: an unknown path such as /missing.png gets /index.html
      // with status 200, as long as that document is in the table.
      served = serve_asset(context.assets, context.content_security_policy, path);
    }
    if (!served) {
      // The literal form takes the message as it is, so a percent sign in a requested path is not
      // read as a format directive.
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().message().c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // Copied, because WebKit may read the stream after this method has returned and served is
    // gone.
    GBytes* bytes = g_bytes_new(served->bytes.data(), served->bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served->mime_type.c_str());
    if (served->content_security_policy) {
      soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy->c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request holds what it still needs, so only the references made here are dropped.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Runs the handler and returns the request with whatever it set. Without a handler
  // close_prevented stays false and the close goes ahead; if the handler throws after calling
  // prevent_close(), the close is still prevented.
  WindowEventRequest window_event_gtk(WebWindow& window, WindowEvent kind) {
    WindowEventRequest event{kind};
    if (!window_event_handler) return event;
    try {
      window_event_handler(*owner, window, event);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "window event handler failed: %s\n", e.what());
    }
    return event;
  }

  // Makes the configured windows before the setup hook runs, so the hook can already find them
  // through window().
  void create_windows_gtk() {
    // Set on each window rather than as GTK's process-wide default icon, so
    // nothing of this application outlives it.
    GdkPixbuf* icon = context.default_window_icon ? pixbuf_from_rgba(*context.default_window_icon) : nullptr;
    for (const WindowConfig& config : context.windows) {
      WebWindow::Callbacks callbacks;
      callbacks.on_close_request_gtk = [this](WebWindow& window, bool& prevent) {
        prevent = window_event_gtk(window, WindowEvent::CloseRequested).close_prevented;
      };
      callbacks.on_destroyed_gtk = [this](WebWindow& window) {
        ORVENA_WARN(kLogTarget, "Window destroyed by another program", log::field("window", window.label()));
        window_event_gtk(window, WindowEvent::Destroyed);
      };
      callbacks.on_message_gtk = [this](WebWindow& window, BridgeMessage message, Reply reply) {
        handle_message_gtk(window, std::move(message), std::move(reply));
      };
      auto window = WebWindow::create_gtk(web_context, config, context.bridge_scripts, std::move(callbacks));
      if (icon != nullptr) gtk_window_set_icon(window->gtk_window(), icon);
      // Locks just for the insertion, after the window is built, so that GTK and WebKit work is
      // not done under the mutex. The guard is released at the end of each round.
      std::lock_guard lock(mutex);
      // The label is the lookup key for window(). With a duplicate label, emplace keeps the
      // earlier entry.
      windows.emplace(config.label, std::move(window));
    }
    // Each window took its own reference to the icon.
    if (icon != nullptr) g_object_unref(icon);
  }

  // Sends a page's message to the built-in operations or to the application's handler.
  void handle_message_gtk(WebWindow& window, BridgeMessage message, Reply reply) {
    if (message.kind == BridgeMessage::Kind::Builtin) {
      handle_builtin_gtk(window, message, reply);
      return;
    }
    // The reply is copied into the call, not moved, so it can still be used below when nobody
    // takes the command. A missing handler and one that returns false both get the page the
    // unknown-command error.
    Call call{std::move(message.name), std::move(message.args), reply};
    if (!invoke_handler || !invoke_handler(owner->shared_from_this(), call)) reply.error(unknown_command_text(call.command));
  }

  // The built-in operations a page may use: only those the context grants,
  // only from a granted window.
  void handle_builtin_gtk(WebWindow& window, const BridgeMessage& message, const Reply& reply) {
    // Both lists must match. Because this comes before the names are compared, an operation that
    // is neither granted nor known is answered with "not allowed" rather than "not supported".
    const bool granted =
        contains(context.permissions.windows, window.label()) && contains(context.permissions.builtins, message.name);
    if (!granted) {
      reply.error(message.name + " not allowed on window " + window.label());
      return;
    }
    if (message.name == "window.show") {
      window.show_gtk();
      window.unminimize_gtk();
      window.set_focus_gtk();
      reply.ok("null");
    } else if (message.name == "app.version") {
      // Replies are JSON text, so a string is dumped with its quotes and escapes: 1.2.0 is sent as
      // "1.2.0" in quotes, just as null is sent above.
      reply.ok(Json(context.package.version_text).dump());
    } else if (message.name == "app.name") {
      reply.ok(Json(context.package.name).dump());
    } else {
      reply.error(message.name + " is not supported");
    }
  }

  // Runs in the primary instance for its own launch and for later ones. A remote command line goes
  // to the single-instance hook; the first local one starts the application.
  void on_command_line_gtk(GApplicationCommandLine* command_line) {
    if (g_application_command_line_get_is_remote(command_line)) {
      std::vector<std::string> args;
      int argc = 0;
      gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
      // Copied into strings before the array is freed.
      for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
      g_strfreev(argv);
      const gchar* cwd = g_application_command_line_get_cwd(command_line);
      if (single_instance && single_instance->on_second_instance) {
        // GLib may not know the other process's working directory; the hook then gets an empty
        // string.
        single_instance->on_second_instance(*owner, std::move(args), cwd != nullptr ? cwd : "");
      }
      return;
    }
    if (ready) return;
    ready = true;
    // Keeps the loop running even when GApplication counts no open window. Released by finish_gtk
    // or by the failed-setup branch below.
    g_application_hold(G_APPLICATION(gtk_app));
    // Without a display the loop cannot go on: it ends with status 1 by the
    // way out every exit takes. Posted: the loss is met inside Xlib.
    detail::watch_x11_display_gtk(gdk_display_get_default(), [app = owner->weak_from_this()] {
      post_to_gtk([app] {
        if (auto live = app.lock()) live->exit(1);
      });
    });
    color_scheme = detail::ColorSchemeFollower::start_gtk();
    create_windows_gtk();
    // The hook's status replaces this error; without a hook the setup counts as successful. A
    // std::exception becomes an error as well, so both kinds of failure end in the branch below.
    Status set_up = Error("setup failed");
    try {
      set_up = setup ? setup(owner->shared_from_this()) : Status{};
    } catch (const std::exception& e) {
      set_up = Error(e.what());
    }
    if (!set_up) {
      std::fprintf(stderr, "Failed to setup app: %s\n", set_up.error().chain().c_str());
      // run returns 101. This way out sends neither Ready nor ExitRequested nor Exit.
      exit_code = 101;
      g_application_release(G_APPLICATION(gtk_app));
      g_application_quit(G_APPLICATION(gtk_app));
      return;
    }
    // Sent after setup has succeeded, so the handler can count on what setup prepared.
    run_event_gtk(RunEvent::Ready);
  }
};

// The state exists from the start because manage() adds to it before build is called.
ApplicationBuilder::ApplicationBuilder() : state_(std::make_shared<ManagedState>()) {}

// Having a plug-in here is also what makes build ask for a unique application.
ApplicationBuilder& ApplicationBuilder::single_instance(SingleInstance plugin) {
  single_instance_ = std::move(plugin);
  return *this;
}
ApplicationBuilder& ApplicationBuilder::autostart(std::shared_ptr<Autostart> plugin) {
  autostart_ = std::move(plugin);
  return *this;
}
ApplicationBuilder& ApplicationBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
ApplicationBuilder& ApplicationBuilder::invoke_handler(InvokeHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}
ApplicationBuilder& ApplicationBuilder::on_window_event(WindowEventHandler handler) {
  window_event_handler_ = std::move(handler);
  return *this;
}
ApplicationBuilder& ApplicationBuilder::tray_backend(std::unique_ptr<TrayBackend> backend) {
  tray_backend_ = std::move(backend);
  return *this;
}

// Checks the input first and returns before touching the hooks, then moves them into the Impl.
// From there on the builder is spent, even if a later step fails; the managed state is shared, not
// moved.
Expected<std::shared_ptr<Application>> ApplicationBuilder::build(AppContext context) {
  if (!g_application_id_is_valid(context.identifier.c_str())) {
    return Error("invalid application identifier: " + context.identifier);
  }
  if (context.default_window_icon && !well_formed(*context.default_window_icon)) {
    return Error("the default window icon's pixels do not match its size");
  }
  // Unlike gtk_init, this call reports a missing display instead of ending the process.
  if (gtk_init_check(nullptr, nullptr) == FALSE) return Error("cannot open the display");

  auto impl = std::make_unique<Application::Impl>();
  impl->context = std::move(context);
  impl->state = state_;
  impl->single_instance = std::move(single_instance_);
  impl->autostart = std::move(autostart_);
  impl->program = running_program();
  impl->setup = std::move(setup_);
  impl->invoke_handler = std::move(invoke_handler_);
  impl->window_event_handler = std::move(window_event_handler_);
  impl->tray_backend = tray_backend_ ? std::move(tray_backend_) : std::make_unique<AyatanaTrayBackend>();

  // Single instance: GApplication owns the identifier's name on the session
  // bus; a later launch finds it there and hands its command line over.
  // Without a session bus GApplication runs each launch on its own. Without
  // the plug-in every launch is its own instance.
  const auto flags = static_cast<GApplicationFlags>(
      G_APPLICATION_HANDLES_COMMAND_LINE | (impl->single_instance ? 0 : G_APPLICATION_NON_UNIQUE));
  impl->gtk_app = gtk_application_new(impl->context.identifier.c_str(), flags);
  GError* error = nullptr;
  // Registered now rather than inside run, so that it is known here whether this process is the
  // primary one.
  if (g_application_register(G_APPLICATION(impl->gtk_app), nullptr, &error) == FALSE) {
    // The message is read before the GError that owns it is freed.
    Error failure("the application cannot be registered", Error(error->message));
    g_error_free(error);
    g_object_unref(impl->gtk_app);
    return failure;
  }
  impl->remote = g_application_get_is_remote(G_APPLICATION(impl->gtk_app)) != FALSE;
  if (!impl->remote) {
    if (Status web = impl->create_web_context(); !web) {
      g_object_unref(impl->gtk_app);
      return std::move(web).error();
    }
    impl->runtime = std::make_unique<TaskPool>(TaskPool::default_workers(), "orvena-task");
  }
  // The constructor is private, which rules out make_shared. The shared_ptr must exist before
  // shared_from_this or weak_from_this is used, and both are first needed once the loop delivers
  // callbacks.
  return std::shared_ptr<Application>(new Application(std::move(impl)));
}

// Connects the two signals with the Impl as user data; they fire later, when the loop runs.
Application::Application(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->owner = this;
  g_signal_connect(impl_->gtk_app, "command-line",
                   G_CALLBACK(+[](GApplication*, GApplicationCommandLine* command_line, gpointer self) -> int {
                     static_cast<Impl*>(self)->on_command_line_gtk(command_line);
                     // This becomes the exit status of the launch that sent the command line,
                     // which is why a remote run returns 0.
                     return 0;
                   }),
                   impl_.get());
  g_signal_connect(impl_->gtk_app, "activate",
                   G_CALLBACK(+[](GApplication*, gpointer self) { static_cast<Impl*>(self)->owner->reopen(); }),
                   impl_.get());
}

// Takes things down in order of dependence: first the display watch and the task pool, whose tasks
// can reach windows and trays through the handle, then the trays and windows, and after them the
// web context the windows were created with.
Application::~Application() {
  detail::unwatch_x11_display();
  impl_->runtime.reset();
  {
    std::lock_guard lock(impl_->mutex);
    impl_->trays.clear();
    impl_->windows.clear();
  }
  impl_->color_scheme.reset();
  if (impl_->web_context != nullptr) g_object_unref(impl_->web_context);
  g_object_unref(impl_->gtk_app);
}

// Blocks until the loop ends. The pointers in argv refer to the strings in args, which outlive the
// call; the closing null is not counted, so two arguments make three entries and a count of 2.
int Application::run(const std::vector<std::string>& args, RunEventHandler on_run_event) {
  impl_->run_event_handler = std::move(on_run_event);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const int status = g_application_run(G_APPLICATION(impl_->gtk_app), static_cast<int>(args.size()), argv.data());
  // A remote process reports what the running instance answered. The primary one ignores this
  // status, because its code was stored by finish_gtk or by the failed setup.
  if (impl_->remote) return status;
  {
    // Status items go now, with their icon folders; the rest of the
    // application may still be used by threads until the process ends.
    std::lock_guard lock(impl_->mutex);
    impl_->trays.clear();
  }
  return impl_->exit_code;
}

bool Application::restart_requested() const { return impl_->restart; }
bool Application::is_remote() const { return impl_->remote; }
const AppContext& Application::context() const { return impl_->context; }

// Null for an unknown label. The returned pointer shares ownership, so the window stays usable
// after the lock is released.
std::shared_ptr<WindowHandle> Application::window(std::string_view label) {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : it->second;
}

// Checks the payload on the caller's thread, where the error can still be returned, and leaves
// delivery to the GTK thread. Success means the event was posted; a window gone by then is
// skipped. Before the windows exist the call fails.
Status Application::emit(std::string_view event, std::string payload_json) {
  if (!parse_json(payload_json, "event payload")) return Error("event payload is not JSON");
  std::vector<std::weak_ptr<WebWindow>> targets;
  {
    std::lock_guard lock(impl_->mutex);
    // Weak pointers, so a queued event does not keep a window alive.
    for (const auto& [label, window] : impl_->windows) targets.push_back(window);
  }
  if (targets.empty()) return Error("no window to send the event to");
  post_to_gtk([targets = std::move(targets), event = std::string(event), payload = std::move(payload_json)] {
    for (const auto& weak : targets) {
      if (auto window = weak.lock()) window->deliver_event_gtk(event, payload);
    }
  });
  return {};
}

ManagedState& Application::state() { return *impl_->state; }
Expected<std::filesystem::path> Application::config_dir() const { return app_config_dir(impl_->context.identifier); }
Expected<std::filesystem::path> Application::data_dir() const { return app_data_dir(impl_->context.identifier); }
Expected<std::filesystem::path> Application::program_path() const { return impl_->program; }

// The folder of the program file: /opt/app/bin/tool gives /opt/app/bin.
Expected<std::filesystem::path> Application::resource_dir() const {
  if (!impl_->program) return impl_->program.error();
  return impl_->program->parent_path();
}

std::shared_ptr<Tray> Application::tray(std::string_view id) {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->trays.find(id);
  return it == impl_->trays.end() ? nullptr : it->second;
}

// A tray with the same id is replaced. std::move is only a cast here, so tray->id() is read before
// the assignment empties the pointer.
void Application::register_tray(std::shared_ptr<Tray> tray) {
  std::lock_guard lock(impl_->mutex);
  impl_->trays[tray->id()] = std::move(tray);
}

TrayBackend& Application::tray_backend() { return *impl_->tray_backend; }
// Must not be called in a remote process, which has no pool.
TaskPool& Application::runtime() { return *impl_->runtime; }
std::shared_ptr<Autostart> Application::autostart() { return impl_->autostart; }
void Application::exit(int code) { impl_->request_exit(code, false); }
void Application::restart() { impl_->request_exit(0, true); }

// Posted with a weak pointer, so a request still queued when the application is gone does nothing.
// One that arrives before startup is dropped.
void Application::reopen() {
  post_to_gtk([self = weak_from_this()] {
    if (auto app = self.lock(); app && app->impl_->ready) app->impl_->run_event_gtk(RunEvent::Reopen);
  });
}

}  // namespace orvena::desktop
