// Runs the real desktop application in this test process: a context with
// the test page, folders under a test's own temporary directory, and a
// scenario that runs on the GTK thread once the application is ready; the
// scenario spins the main loop while it waits for the page. Each session
// is its own (non-unique) application; sessions follow one another.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/desktop/application.h"
#include "platform/desktop/detail/web_window.h"
#include "platform/desktop/testing/page_driver.h"

namespace orvena::desktop::testing {

// The test page (tests/page/) compressed as the program stores its assets.
struct TestPage {
  TestPage();
  std::vector<std::vector<std::uint8_t>> storage;
  AssetTable table;
};

AppContext test_context(const TestPage& page);

struct Session {
  std::shared_ptr<Application> app;
  detail::WebWindow* main = nullptr;
  std::vector<RunEvent> run_events;
};

// Sets the XDG folders under `root`, builds the application with `builder`
// (the context and handlers added here), runs `scenario` once it is ready,
// then exits with `exit_code`. Returns what run() returned.
int run_session(const std::filesystem::path& root, ApplicationBuilder builder, AppContext context,
                const std::function<void(Session&)>& scenario, Session* out = nullptr, int exit_code = 0);

}  // namespace orvena::desktop::testing
