// The application handle in memory, for tests of the application's
// handlers and commands without a display: windows that record what was
// asked of them, events recorded in order, managed state, directories under
// a folder the test gives, the recording status-item backend, a small
// runtime, and exit/restart recorded instead of done.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "platform/desktop/app_handle.h"
#include "platform/desktop/task_pool.h"
#include "platform/desktop/testing/recording_tray.h"

namespace orvena::desktop::testing {

class FakeWindow final : public WindowHandle {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  void show() override { record("show"); }
  void unminimize() override { record("unminimize"); }
  void set_focus() override { record("focus"); }
  void hide() override { record("hide"); }
  void set_menu(WindowMenu menu, bool shown) override;
  std::vector<std::string> requests() const;
  // The menu last set, and whether it is shown.
  WindowMenu menu() const;
  bool menu_shown() const;

 private:
  void record(std::string what);
  std::string label_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  WindowMenu menu_;
  bool menu_shown_ = false;
};

struct EmittedEvent {
  std::string event;
  std::string payload_json;
};

class FakeApp final : public AppHandle {
 public:
  // Config and data folders are <root>/config and <root>/data.
  explicit FakeApp(std::filesystem::path root, AppContext context = {});

  const AppContext& context() const override { return context_; }
  std::shared_ptr<WindowHandle> window(std::string_view label) override;
  Status emit(std::string_view event, std::string payload_json) override;
  ManagedState& state() override { return state_; }
  Expected<std::filesystem::path> config_dir() const override;
  Expected<std::filesystem::path> data_dir() const override;
  Expected<std::filesystem::path> resource_dir() const override;
  Expected<std::filesystem::path> program_path() const override;
  std::shared_ptr<Tray> tray(std::string_view id) override;
  void register_tray(std::shared_ptr<Tray> tray) override;
  TrayBackend& tray_backend() override { return trays_backend_; }
  TaskPool& runtime() override { return runtime_; }
  std::shared_ptr<Autostart> autostart() override { return nullptr; }
  void exit(int code) override { exit_code = code; }
  void restart() override { restarted = true; }

  // Adds a window "main" (or another label).
  std::shared_ptr<FakeWindow> add_window(std::string label = "main");
  std::shared_ptr<FakeWindow> fake_window(std::string_view label);
  std::vector<EmittedEvent> events() const;
  // Waits until `count` events were emitted (tests of async commands).
  std::vector<EmittedEvent> wait_for_events(std::size_t count);

  RecordingTrayBackend& recording_trays() { return trays_backend_; }

  std::atomic<int> exit_code{-1};
  std::atomic<bool> restarted{false};
  bool config_dir_available = true;
  bool data_dir_available = true;
  bool program_path_available = true;  // also the resource folder, the program's
  bool emit_fails = false;

 private:
  std::filesystem::path root_;
  AppContext context_;
  ManagedState state_;
  RecordingTrayBackend trays_backend_;
  mutable std::mutex mutex_;
  std::condition_variable events_changed_;
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
  std::map<std::string, std::shared_ptr<Tray>, std::less<>> trays_;
  std::vector<EmittedEvent> events_;
  TaskPool runtime_{2, "fake-task"};
};

}  // namespace orvena::desktop::testing
