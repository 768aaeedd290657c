/*
 * Keeps what the application does in memory so a test can read it back, possibly while worker
 * threads are still adding to it. Windows and the application each guard their records with their
 * own mutex and hand out copies, so a returned list does not change later. Emitting an event also
 * wakes tests waiting for a number of events, and plain flags make the folder lookups and emit
 * fail on request.
 */
#include "platform/desktop/testing/fake_app.h"

#include <chrono>

namespace orvena::desktop::testing {

std::vector<std::string> FakeWindow::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeWindow::set_menu(WindowMenu menu, bool shown) {
  std::lock_guard lock(mutex_);
  menu_ = std::move(menu);
  menu_shown_ = shown;
}

WindowMenu FakeWindow::menu() const {
  std::lock_guard lock(mutex_);
  return menu_;
}

bool FakeWindow::menu_shown() const {
  std::lock_guard lock(mutex_);
  return menu_shown_;
}

void FakeWindow::record(std::string what) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(what));
}

FakeApp::FakeApp(std::filesystem::path root, AppContext context) : root_(std::move(root)), context_(std::move(context)) {}

std::shared_ptr<WindowHandle> FakeApp::window(std::string_view label) { return fake_window(label); }

std::shared_ptr<FakeWindow> FakeApp::fake_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  // The map's transparent comparison finds a string_view without building a string.
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<FakeWindow> FakeApp::add_window(std::string label) {
  // The window copies the label before it is moved into the map key. Reusing a label replaces the
  // entry, while holders of the earlier window keep it.
  auto window = std::make_shared<FakeWindow>(label);
  std::lock_guard lock(mutex_);
  windows_[std::move(label)] = window;
  return window;
}

Status FakeApp::emit(std::string_view event, std::string payload_json) {
  // Checked before recording, so a failed emit adds no event and wakes nobody.
  if (emit_fails) return Error("no window to send the event to");
  {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::move(payload_json)});
  }
  events_changed_.notify_all();
  return {};
}

Expected<std::filesystem::path> FakeApp::config_dir() const {
  if (!config_dir_available) return Error("No home directory for this user");
  return root_ / "config";
}

Expected<std::filesystem::path> FakeApp::data_dir() const {
  if (!data_dir_available) return Error("No home directory for this user");
  return root_ / "data";
}

Expected<std::filesystem::path> FakeApp::resource_dir() const {
  if (!program_path_available) return Error("No such file or directory");
  return root_ / "resources";
}

Expected<std::filesystem::path> FakeApp::program_path() const {
  if (!program_path_available) return Error("No such file or directory");
  return root_ / "resources" / "orvena";
}

std::shared_ptr<Tray> FakeApp::tray(std::string_view id) {
  std::lock_guard lock(mutex_);
  const auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second;
}

void FakeApp::register_tray(std::shared_ptr<Tray> tray) {
  std::lock_guard lock(mutex_);
  // std::move is only a cast here: the id is read before the assignment empties the pointer.
  trays_[tray->id()] = std::move(tray);
}

std::vector<EmittedEvent> FakeApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// The count is the total since the start: after 2 events, waiting for one more takes 3. If the
// bound passes, the shorter list is returned.
std::vector<EmittedEvent> FakeApp::wait_for_events(std::size_t count) {
  std::unique_lock lock(mutex_);
  // A generous bound that only stops a broken test from hanging; the
  // verdict is the events, never the time taken.
  events_changed_.wait_for(lock, std::chrono::seconds(60), [&] { return events_.size() >= count; });
  return events_;
}

}  // namespace orvena::desktop::testing
