// The application's window and lifecycle handlers: showing the window
// "main", the "--minimized" launch argument, a second launch, the run events
// (re-open shows the window, exit gives the system default microphone back)
// and window events (closing only hides; the window destroyed from outside
// quits).
//
//   builder.single_instance({.on_second_instance = on_second_instance});
//   builder.on_window_event(on_window_event);
//   app->run(args, [&](AppHandle& app, RunEvent e) { on_run_event(app, e, exit_hooks); });
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/desktop/app_handle.h"
#include "platform/desktop/application.h"

namespace orvena::app {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kMinimizedArgument = "--minimized";

// Shows, unminimises and focuses the window "main" when it exists; from any
// thread, without waiting.
void show_main_window(desktop::AppHandle& app);

// True when one of `args` (the program path included) is exactly
// "--minimized"; bytes that are not valid UTF-8 never match.
bool is_started_minimized(std::span<const std::string> args);
// The same over this process's own arguments (/proc/self/cmdline).
bool is_started_minimized();
std::vector<std::string> process_arguments();

void on_second_instance(desktop::AppHandle& app, std::vector<std::string> args, std::filesystem::path cwd);

// What the exit event does besides ending the loop.
struct ExitHooks {
  // Gives the system default input back to the device it was before the
  // virtual microphone took it.
  std::function<void()> restore_default_mic;
};

void on_run_event(desktop::AppHandle& app, desktop::RunEvent event, const ExitHooks& hooks);

// A close request hides the window instead of closing it. The main window
// destroyed by another program ends the program with status 0, by the way
// out quit takes.
void on_window_event(desktop::AppHandle& app, desktop::WindowHandle& window, desktop::WindowEventRequest& event);

}  // namespace orvena::app
