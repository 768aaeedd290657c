// Running the driver's install script: the platform's privileged installer
// with the path of the carried bundle as a separate argument, its exit
// status and both outputs collected. Nothing is ever spliced into a command
// line or a script, and no shell runs.
//
// On this platform the script is a program named by a setting
// (orvena-driver-installer beside the program, see installer/): it is started
// as `<program> <bundle> <plug-in folder>`. It reports a cancelled prompt by
// its exit status alone, kInstallCancelledStatus: its error output names
// paths, which may hold any text.
//
//   InstallerProgramRunner runner(settings.installer_program, settings.plug_in_folder);
//   Expected<ScriptOutcome> outcome = runner.run(bundle);
#pragma once

#include <filesystem>
#include <string>

#include "common/error.h"

namespace orvena::app::driver {

// The installer program's exit status when the user refused to confirm.
inline constexpr int kInstallCancelledStatus = 3;

struct ScriptOutcome {
  int exit_status = 0;  // 128 + the signal for a program killed by one
  std::string standard_output;
  std::string standard_error;
};

class InstallScriptRunner {
 public:
  virtual ~InstallScriptRunner() = default;
  // Blocks until the script ends (it may wait for the user's answer to a
  // prompt). Fails only when the script cannot be started, with the
  // operating system's text.
  virtual Expected<ScriptOutcome> run(const std::filesystem::path& bundle) = 0;
};

class InstallerProgramRunner final : public InstallScriptRunner {
 public:
  InstallerProgramRunner(std::filesystem::path program, std::filesystem::path plug_in_folder)
      : program_(std::move(program)), plug_in_folder_(std::move(plug_in_folder)) {}
  Expected<ScriptOutcome> run(const std::filesystem::path& bundle) override;

 private:
  std::filesystem::path program_;
  std::filesystem::path plug_in_folder_;
};

}  // namespace orvena::app::driver
