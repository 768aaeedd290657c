// The application in memory with the managed states start-up registers
// ("state", "recordingState", "cancelState") under a temporary folder that
// holds its config and data directories. The engine's denoisers can be
// chosen (a plain delay keeps engine starts light).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/commands/desktop_shell.h"
#include "app/commands/engine_wrapper.h"
#include "app/commands/recording_state.h"
#include "app/commands/shell_services.h"
#include "platform/desktop/testing/fake_app.h"

namespace orvena::app::testing {

class ShellFixture {
 public:
  explicit ShellFixture(engine::DenoiserFactories denoisers = engine::default_denoiser_factories())
      : engine(std::make_shared<EngineWrapper>(engine::EngineSettings{}, std::move(denoisers))) {
    char pattern[] = "/tmp/orvena_shell_test_XXXXXX";
    root_ = mkdtemp(pattern);
    app = std::make_shared<desktop::testing::FakeApp>(root_);
    (void)app->state().manage(std::string(kEngineState), engine);
    (void)app->state().manage(std::string(kRecordingState), std::make_shared<RecordingState>());
    (void)app->state().manage(std::string(kCancelState), cancel);
    std::filesystem::create_directories(config_dir());
    std::filesystem::create_directories(data_dir());
  }
  ~ShellFixture() { std::filesystem::remove_all(root_); }
  ShellFixture(const ShellFixture&) = delete;
  ShellFixture& operator=(const ShellFixture&) = delete;

  std::filesystem::path config_dir() const { return root_ / "config"; }
  std::filesystem::path data_dir() const { return root_ / "data"; }
  void write(const std::filesystem::path& path, std::string_view text) const {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  std::shared_ptr<EngineWrapper> engine;
  std::shared_ptr<CancelState> cancel = std::make_shared<CancelState>();
  std::shared_ptr<desktop::testing::FakeApp> app;

 private:
  std::filesystem::path root_;
};

}  // namespace orvena::app::testing
