/*
 * Loads and compresses a small web page, wraps it in an application context, and drives one run of
 * the application around a test's scenario. The page's table feeds the context, which is moved
 * into the builder. The scenario runs inside the run-event handler, so it finishes before the
 * application is told to exit. Events and the main window gather in one session object, copied to
 * the caller after the run ends.
 */
#include "platform/desktop/tests/gui_session.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/desktop/bridge_script.h"

namespace orvena::desktop::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> compress(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  // Goes in as the buffer's capacity and comes back as the number of bytes written, which the
  // resize then trims to.
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

fs::path page_folder() {
  const char* root = std::getenv("ORVENA_TEST_DATA");
  return fs::path(root != nullptr ? root : ".") / "platform/desktop/tests/page";
}

}  // namespace

TestPage::TestPage() {
  const char* files[] = {"index.html", "other.html", "page.css", "frame.js"};
  // Room for all four files up front, so no push_back moves earlier elements while the table is
  // filled from them.
  storage.reserve(std::size(files));
  for (const char* file : files) {
    std::ifstream in(page_folder() / file, std::ios::binary);
    // A missing file fails the test but loading goes on, with an empty text stored under its name.
    EXPECT_TRUE(in) << "test page file missing: " << file;
    storage.push_back(compress({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}));
    table.emplace(std::string("/") + file, storage.back());
  }
}

AppContext test_context(const TestPage& page) {
  AppContext context;
  context.identifier = "com.orvena.desktoptest";
  context.package = {"ORVENA test", {9, 8, 7}, "9.8.7", "desktop_gui_test"};
  // Equal minimum and maximum widths fix the width at 380; the height can shrink to 480 and has no
  // upper limit.
  context.windows.push_back(WindowConfig{.label = "main", .start_page = "index.html", .title = "desktop test",
                                         .width = 380, .height = 760, .min_width = 380, .min_height = 480,
                                         .max_width = 380, .max_height = std::nullopt});
  context.assets = page.table;
  context.content_security_policy =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
      "connect-src ipc:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
  context.permissions = {{"main"}, {"event.listen", "app.version", "window.show"}};
  context.bridge_scripts = bridge_scripts("9.8.7");
  return context;
}

int run_session(const fs::path& root, ApplicationBuilder builder, AppContext context,
                const std::function<void(Session&)>& scenario, Session* out, int exit_code) {
  // Set before the build so that it already sees these folders; they stay set for the process
  // afterwards.
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  auto built = builder.build(std::move(context));
  // On this path `out` is left untouched.
  if (!built) {
    ADD_FAILURE() << built.error().chain();
    return -1;
  }
  Session session;
  session.app = *built;
  const int code = session.app->run({"desktop_gui_test"}, [&](AppHandle& app, RunEvent event) {
    session.run_events.push_back(event);
    if (event != RunEvent::Ready) return;
    session.main = dynamic_cast<detail::WebWindow*>(app.window("main").get());
    EXPECT_NE(session.main, nullptr);
    if (session.main != nullptr && wait_for_page(session.main->web_view())) scenario(session);
    // Reached even when the window or page failed, so that run() can still return.
    app.exit(exit_code);
  });
  if (out != nullptr) *out = session;
  return code;
}

}  // namespace orvena::desktop::testing
