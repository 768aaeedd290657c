// The ORVENA program: logging, the stopped audio engine and the commands'
// shared state, the desktop application with its window, status item and
// plug-ins, the audio devices, then the event loop until quit. SIGINT and
// SIGTERM end it the way the quit entry does, so the system default
// microphone is given back.
#include <glib-unix.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app/app_context.h"
#include "app/audio_devices.h"
#include "app/commands/command_table.h"
#include "app/commands/engine_commands.h"
#include "app/commands/engine_wrapper.h"
#include "app/lifecycle.h"
#include "app/page_assets.h"
#include "app/program.h"
#include "app/setup.h"
#include "app/shell_seams.h"
#include "app/system_mic/system_mic.h"
#include "common/log.h"
#include "platform/desktop/application.h"
#include "platform/desktop/glib_log.h"

namespace {

using namespace orvena;

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// The configuration record is built on a thread of its own with an 8 MiB
// stack, as the framework's generated code needs, and waited for.
Expected<desktop::AppContext> build_context_on_large_stack() {
  struct Job {
    std::optional<Expected<desktop::AppContext>> result;
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextThreadStack);
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        static_cast<Job*>(data)->result.emplace(app::build_app_context(app::page_assets()));
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) app::fatal("unable to create thread with 8MiB stack", Error(std::strerror(created)));
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

gboolean exit_on_signal(gpointer app) {
  static_cast<desktop::Application*>(app)->exit(0);
  return G_SOURCE_CONTINUE;
}

// Stops both pipelines and takes what the program published in the sound
// server away again, before the process ends or makes way for a new one.
void release_audio(app::EngineWrapper& engine, std::optional<app::AudioDevices>& devices) {
  {
    std::lock_guard lock(engine.mutex);
    engine.engine.stop();
    engine.engine.stop_receive();
  }
  if (devices) devices->published.reset();
}

// Detached threads (calibration, reports, runtime tasks) may still run: end
// without running static destructors under their feet.
[[noreturn]] void end_process(app::EngineWrapper& engine, std::optional<app::AudioDevices>& devices, int code) {
  release_audio(engine, devices);
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  const bool colours = log::colours_from_env_value(std::getenv("NO_COLOR"));
  const log::Filter filter = log::Filter::from_env_value(std::getenv("ORVENA_LOG"));
  if (const Status installed = log::install(std::make_shared<log::StdoutSink>(colours), filter); !installed) {
    app::fatal("Unable to install global subscriber", installed.error());
  }
  desktop::route_glib_log();
  ORVENA_INFO("orvena", "ORVENA v0.3.4 starting");

  const app::ProgramStates states = app::program_states();
  const auto& engine = states.engine;

  std::optional<app::AudioDevices> devices;
  // Read by the supervisor, whose thread starts once the devices are in.
  const app::ShellSeams seams = app::shell_seams(
      [&devices] { return devices && devices->sound_server && !devices->sound_server->connected(); });
  const app::SetupHooks setup_hooks{
      .run_supervisor = seams.run_supervisor,
      .check_for_update = seams.check_for_update,
      .load_system_mic_setting = seams.load_system_mic_setting,
      .started_minimized = app::is_started_minimized(),
  };
  const app::ExitHooks exit_hooks{.restore_default_mic = seams.restore_default_mic};
  static const app::Dispatcher dispatcher(app::command_table(app::release_command_services()));
  desktop::ApplicationBuilder builder = app::program_builder(states, dispatcher, setup_hooks, seams.autostart);

  auto context = build_context_on_large_stack();
  if (!context) {
    std::fprintf(stderr, "error while running ORVENA: failed to create the generated configuration: %s\n",
                 context.error().chain().c_str());
    end_process(*engine, devices, 101);
  }
  auto application = builder.build(std::move(*context));
  if (!application) app::fatal("Error while building ORVENA", application.error());
  const std::shared_ptr<desktop::Application> app = std::move(*application);

  // From here a signal ends the program as quit does, once the loop runs.
  g_unix_signal_add(SIGINT, exit_on_signal, app.get());
  g_unix_signal_add(SIGTERM, exit_on_signal, app.get());

  // A launch that hands its command line to the running instance ends in
  // run() below without opening a device or reaching the sound server:
  // everything there belongs to the running instance.
  if (!app->is_remote()) {
    // The published microphone came back (or went): the default-microphone
    // switch follows it, and the page hears of what it says now.
    auto installed = app::install_audio_devices({}, [app](bool published) {
      app::follow_published_microphone(published);
      (void)app->emit("system-mic-changed", app::to_json(app::system_mic_status()).dump());
    });
    if (!installed) app::fatal("Failed to set up audio devices", installed.error());
    devices = std::move(*installed);
  }
  const std::vector<std::string> args(argv, argv + argc);
  const int code = app->run(args, [&exit_hooks](desktop::AppHandle& handle, desktop::RunEvent event) {
    app::on_run_event(handle, event, exit_hooks);
  });
  if (app->restart_requested()) {
    release_audio(*engine, devices);
    std::fflush(stdout);
    // The program file as the application found it at start: after a
    // self-update /proc/self/exe still names the old image.
    if (auto program = app->program_path()) execv(program->c_str(), argv);
    std::fprintf(stderr, "ORVENA could not restart: %s\n", std::strerror(errno));
  }
  end_process(*engine, devices, code);
}
