// Driving a real window's page from a test on the GTK thread: scripts run in
// the page and waited for, the page's load waited for, and the window
// captured as the X server shows it.
//
//   ASSERT_TRUE(wait_for_page(window->web_view()));
//   Json text = run_in_page(view, "return document.getElementById('status-line').textContent;");
//   auto shot = capture_window(window->gtk_window());   // what a user sees
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>

#include "common/json.h"
#include "platform/desktop/image.h"
#include "platform/desktop/testing/main_loop.h"

namespace orvena::desktop::testing {

// Runs `body` as an async function in the page and waits for it: the
// returned value as JSON, or {"exception": text, "type": …} when it threw.
Json run_in_page(WebKitWebView* view, const std::string& body);

// Waits until the page has loaded with the bridge in place.
bool wait_for_page(WebKitWebView* view);

// The window's pixels as the X server holds them (what is on the screen),
// once the page's ending animations are over and it has drawn its latest
// frame; none when it is not shown.
std::optional<Rgba> capture_window(GtkWindow* window, WebKitWebView* view);
bool save_png(const Rgba& image, const std::filesystem::path& file);

}  // namespace orvena::desktop::testing
