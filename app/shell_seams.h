// The parts of the shell that other modules provide: the launch-at-login
// plug-in, the supervisor's loop, the start-up update check, the saved
// system-microphone setting, and giving the default microphone back at exit.
// shell_seams() is where they are wired in; tests of the setup hook and the
// lifecycle hand those their own.
//
//   ShellSeams seams = shell_seams();
//   builder.autostart(seams.autostart);
//   SetupHooks hooks{.run_supervisor = seams.run_supervisor, ...};
#pragma once

#include <memory>

#include "app/lifecycle.h"
#include "app/setup.h"
#include "platform/desktop/plugins.h"

namespace orvena::app {

struct ShellSeams {
  std::shared_ptr<desktop::Autostart> autostart;
  std::function<void(std::shared_ptr<desktop::AppHandle> app)> run_supervisor;
  std::function<void(std::shared_ptr<desktop::AppHandle> app)> check_for_update;
  std::function<void(desktop::AppHandle& app)> load_system_mic_setting;
  std::function<void()> restore_default_mic;
};

// The program's own; the environment's ORVENA_UPDATE_CHECK=off leaves
// `check_for_update` empty (for tests of the program). The supervisor asks
// `sound_server_away` whether the desktop's sound server went.
ShellSeams shell_seams(std::function<bool()> sound_server_away = {});

}  // namespace orvena::app
