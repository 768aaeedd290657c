// The running application as handlers, commands and other threads reach it:
// its windows by label, events to every page, managed state, directories,
// the status items, the asynchronous runtime, exit and restart. Every member
// may be called from any thread; what touches GTK is forwarded to the GTK
// thread and not waited for.
//
//   if (auto window = app.window("main")) { window->show(); window->unminimize(); window->set_focus(); }
//   (void)app.emit("tray-toggle", "null");
//   app.exit(0);
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/desktop/app_context.h"
#include "platform/desktop/managed_state.h"
#include "platform/desktop/plugins.h"
#include "platform/desktop/tray.h"

namespace orvena::desktop {

class TaskPool;

// A menu of the window's own: entries as a status item's, each going to
// `on_menu` by id on the GTK thread.
struct WindowMenu {
  std::vector<MenuEntry> entries;
  std::function<void(const std::string& id)> on_menu;
};

class WindowHandle {
 public:
  virtual ~WindowHandle() = default;
  virtual const std::string& label() const = 0;
  virtual void show() = 0;
  virtual void unminimize() = 0;
  virtual void set_focus() = 0;
  virtual void hide() = 0;
  // Replaces the window's menu: a button in a bar along the window's top
  // opens it while `shown`; the entries' shortcuts work in the window
  // whether it is shown or not.
  virtual void set_menu(WindowMenu menu, bool shown) = 0;
};

enum class RunEvent { Ready, Reopen, ExitRequested, Exit };

// Destroyed: another program destroyed the window (an X client); it cannot
// be shown again, and no close request came first.
enum class WindowEvent { CloseRequested, Destroyed, Focused, Moved, Resized };

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  virtual const AppContext& context() const = 0;

  // The window with this label, or nullptr.
  virtual std::shared_ptr<WindowHandle> window(std::string_view label) = 0;

  // Sends `event` with `payload_json` (JSON text) to every page. Fails when
  // the payload is not JSON or there is no window to take it.
  virtual Status emit(std::string_view event, std::string payload_json) = 0;

  virtual ManagedState& state() = 0;

  // $XDG_CONFIG_HOME/<identifier>, $XDG_DATA_HOME/<identifier>, the folder
  // holding the program; errors carry the resolver's text.
  virtual Expected<std::filesystem::path> config_dir() const = 0;
  virtual Expected<std::filesystem::path> data_dir() const = 0;
  virtual Expected<std::filesystem::path> resource_dir() const = 0;
  // The program file as it was when the application was built: a
  // self-update replaces that file, and a restart starts it again.
  virtual Expected<std::filesystem::path> program_path() const = 0;

  // Status items registered with the application, by id.
  virtual std::shared_ptr<Tray> tray(std::string_view id) = 0;
  virtual void register_tray(std::shared_ptr<Tray> tray) = 0;
  virtual TrayBackend& tray_backend() = 0;

  virtual TaskPool& runtime() = 0;

  // The plug-ins registered on the builder, or nullptr.
  virtual std::shared_ptr<Autostart> autostart() = 0;

  // Ends the event loop through the ExitRequested and Exit run events; the
  // process then ends with `code`.
  virtual void exit(int code) = 0;
  // As exit, then starts the program again with its own arguments.
  virtual void restart() = 0;
};

}  // namespace orvena::desktop
