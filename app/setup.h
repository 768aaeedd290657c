// setup_app: what start-up does once the event loop runs and the window
// "main" exists, hidden. In order: the status item and its menu (off), the
// supervisor thread, the window shown unless started minimized, the update
// check, the account state from account.json, the system-microphone
// setting, then the Voice Lock's speaker model and voiceprint from the data
// directory. Writes no file; logs only a model that fails to load.
//
//   SetupHooks hooks{.run_supervisor = ..., .check_for_update = ...};
//   builder.setup([&](const auto& app) { return setup_app(app, hooks); });
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/desktop/app_handle.h"

namespace orvena::app {

// Starts `body` on a detached thread named `name`.
using NamedThreadStarter = std::function<Status(std::string name, std::function<void()> body)>;
Status start_named_detached_thread(std::string name, std::function<void()> body);

// Writes "message: error" to standard error and ends the process with 101.
[[noreturn]] void fatal(std::string_view message, const Error& error);

struct SetupHooks {
  // The engine supervisor's loop, run on "orvena-supervisor" for the life of
  // the process. None: the thread is started and ends at once.
  std::function<void(std::shared_ptr<desktop::AppHandle> app)> run_supervisor;
  // The start-up update check, run as a task of the runtime.
  std::function<void(std::shared_ptr<desktop::AppHandle> app)> check_for_update;
  // Reads system_mic.json from the configuration directory into the
  // process-wide setting (false when anything is missing or invalid), and
  // the input a run that crashed while switched left to give back.
  std::function<void(desktop::AppHandle& app)> load_system_mic_setting;

  bool started_minimized = false;
  NamedThreadStarter start_thread = start_named_detached_thread;
  std::function<void(std::string_view message, const Error& error)> on_fatal = fatal;
};

Status setup_app(const std::shared_ptr<desktop::AppHandle>& app, const SetupHooks& hooks);

}  // namespace orvena::app
