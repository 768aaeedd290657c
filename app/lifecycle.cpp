/*
 * A second launch and a re-open event both lead to the one routine that raises the main window,
 * which is still there after a close because closing only hides it. The start-up check goes from
 * the kernel's record of the command line through a split into strings to an exact comparison. No
 * state is kept here between calls, and the work done at exit comes in through the caller's hooks.
 */
#include "app/lifecycle.h"

#include <fstream>
#include <iterator>


namespace orvena::app {

void show_main_window(desktop::AppHandle& app) {
  const auto window = app.window(kMainWindow);
  if (!window) return;
  window->show();
  window->unminimize();
  window->set_focus();
}

bool is_started_minimized(std::span<const std::string> args) {
  for (const std::string& arg : args) {
    if (arg == kMinimizedArgument) return true;
  }
  return false;
}

std::vector<std::string> process_arguments() {
  // If the file can't be opened, the list comes back empty and the launch counts as not minimized.
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  std::vector<std::string> args;
  std::size_t start = 0;
  // Each argument ends in a zero byte: "orvena\0--minimized\0" splits at 6 and 18, then the search
  // from 19 finds nothing. Bytes after the last zero are dropped.
  for (std::size_t end = bytes.find('\0'); end != std::string::npos; end = bytes.find('\0', start)) {
    args.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

bool is_started_minimized() {
  const std::vector<std::string> args = process_arguments();
  return is_started_minimized(args);
}

void on_second_instance(desktop::AppHandle& app, std::vector<std::string>, std::filesystem::path) {
  show_main_window(app);
}

void on_run_event(desktop::AppHandle& app, desktop::RunEvent event, const ExitHooks& hooks) {
  switch (event) {
    case desktop::RunEvent::Reopen:
      show_main_window(app);
      break;
    case desktop::RunEvent::Exit:
      // Calling an empty std::function throws, so an unset hook is skipped.
      if (hooks.restore_default_mic) hooks.restore_default_mic();
      break;
    case desktop::RunEvent::Ready:
    case desktop::RunEvent::ExitRequested:
      break;
  }
}

void on_window_event(desktop::AppHandle& app, desktop::WindowHandle& window, desktop::WindowEventRequest& event) {
  if (event.kind == desktop::WindowEvent::CloseRequested) {
    event.prevent_close();
    window.hide();
  } else if (event.kind == desktop::WindowEvent::Destroyed && window.label() == kMainWindow) {
    // Nothing could show the window again: the program ends as quit does.
    app.exit(0);
  }
}

}  // namespace orvena::app
