/*
 * Runs the start-up steps one after another on a shared AppHandle, and supplies the thread starter
 * and fatal exit that SetupHooks uses by default. A failed tray, thread start or configuration
 * folder lookup ends the sequence with its error. Voice Lock loading comes last and reports no
 * status, so setup succeeds without it.
 */
#include "app/setup.h"

#include <pthread.h>

#include <cstdio>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "app/account/account_file.h"
#include "app/account/voice_lock_commands.h"
#include "app/commands/desktop_shell.h"
#include "app/commands/engine_wrapper.h"
#include "app/lifecycle.h"
#include "app/tray_state.h"
#include "common/log.h"
#include "engine/voicelock/embedder.h"
#include "platform/desktop/task_pool.h"

namespace orvena::app {
namespace {

constexpr std::string_view kLogTarget = "orvena";

void load_voice_lock(const std::shared_ptr<desktop::AppHandle>& app) {
  std::shared_ptr<voicelock::VoiceLock> voice_lock;
  {
    const auto wrapper = app->state().get<EngineWrapper>(kEngineState);
    if (!wrapper) return;
    // The mutex covers just the copy of the shared pointer; the model then loads with the mutex
    // free, so other users of the engine need not wait for it.
    std::lock_guard lock(wrapper->mutex);
    voice_lock = wrapper->engine.voice_lock;
  }
  const auto data = app->data_dir();
  if (!data) return;
  const auto model = voicelock::model_path(*data);
  std::error_code ignored;
  if (std::filesystem::exists(model, ignored)) {
    if (Status loaded = voice_lock->load_model(model); !loaded) {
      ORVENA_WARN(kLogTarget, "Voice Lock model load failed: " + loaded.error().message());
    }
  }
  reload_voiceprint(*voice_lock, *data);
}

}  // namespace

Status start_named_detached_thread(std::string name, std::function<void()> body) {
  try {
    std::thread thread([name, body = std::move(body)] {
      // Linux rejects names over 15 bytes plus the terminator, so "orvena-supervisor" (17) becomes
      // "orvena-supervis".
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      body();
    });
    thread.detach();
    return {};
  } catch (const std::system_error& e) {
    return Error(e.what());
  }
}

void fatal(std::string_view message, const Error& error) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(message.size()), message.data(), error.chain().c_str());
  // _exit runs no exit handlers or static destructors, so buffered output is flushed by hand
  // first.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(101);
}

Status setup_app(const std::shared_ptr<desktop::AppHandle>& app, const SetupHooks& hooks) {
  if (Status tray = build_status_item(app); !tray) return tray;

  auto supervisor = hooks.run_supervisor;
  // The lambda holds copies because the detached thread can outlive this call and the hooks.
  if (Status started = hooks.start_thread("orvena-supervisor", [app, supervisor] {
        if (supervisor) supervisor(app);
      });
      !started) {
    // The default on_fatal does not return; the error returned below serves a hook that does.
    hooks.on_fatal("spawn supervisor", started.error());
    return Error("spawn supervisor", started.error());
  }

  if (!hooks.started_minimized) show_main_window(*app);

  if (hooks.check_for_update) {
    app->runtime().post([app, check = hooks.check_for_update] { check(app); });
  }

  const auto config_dir = app->config_dir();
  if (!config_dir) {
    hooks.on_fatal("no app config dir", config_dir.error());
    return Error("no app config dir", config_dir.error());
  }
  auto account = std::make_shared<AccountState>(*config_dir, read_stored_account(*config_dir));
  (void)app->state().manage(std::string(kAccountState), std::move(account));

  if (hooks.load_system_mic_setting) hooks.load_system_mic_setting(*app);

  load_voice_lock(app);
  return {};
}

}  // namespace orvena::app
