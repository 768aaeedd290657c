/*
 * Turns WebKit's asynchronous calls into waiting ones by spinning the default main context until a
 * callback has stored its result. Waiting for the page and capturing it both build on the script
 * runner, the capture letting the page settle before it reads the window's pixels. Other handlers
 * on that context run during these waits, so application state may change before they return.
 */
#include "platform/desktop/testing/page_driver.h"

#include <memory>

namespace orvena::desktop::testing {

Json run_in_page(WebKitWebView* view, const std::string& body) {
  // Shared with the callback: a script that outlives the bound still lands
  // somewhere.
  struct Outcome {
    bool done = false;
    Json value;
  };
  auto outcome = std::make_shared<Outcome>();
  // The inner async function lets the body use both await and return. JSON.stringify(undefined)
  // gives no JSON text, so a body that returns nothing yields null, while "return 2;" yields 2.
  const std::string wrapped = "try { const value = await (async () => {" + body +
                              "})(); return JSON.stringify(value === undefined ? null : value); }"
                              " catch (e) { return JSON.stringify({exception: String(e), type: typeof e}); }";
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Outcome>> out(static_cast<std::shared_ptr<Outcome>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // Throws inside the body are caught by the wrapper, so this is for failures outside it,
        // such as a body that does not parse.
        if (value == nullptr) {
          (*out)->value = Json{{"script_error", error->message}};
          g_error_free(error);
        } else {
          char* text = jsc_value_to_string(value);
          (*out)->value = Json::parse(text, nullptr, false);
          g_free(text);
          g_object_unref(value);
        }
        (*out)->done = true;
      },
      new std::shared_ptr<Outcome>(outcome));
  // The result is not checked: if the bound passes, the caller gets the default Json value.
  spin_until([&] { return outcome->done; });
  return outcome->value;
}

bool wait_for_page(WebKitWebView* view) {
  return spin_until([&] {
    if (webkit_web_view_is_loading(view)) return false;
    // Compared with true, since an error comes back as an object and must count as not ready yet.
    return run_in_page(view, "return document.readyState === 'complete' && typeof window.__ORVENA__ === 'object';") ==
           Json(true);
  });
}

std::optional<Rgba> capture_window(GtkWindow* window, WebKitWebView* view) {
  if (!gtk_widget_get_mapped(GTK_WIDGET(window))) return std::nullopt;
  // Transitions and fades that end have ended, and two frames later the page
  // has drawn its state and sent it to the window. Only what is drawn
  // counts: WebKit leaves the animations of elements it skips (a closed
  // disclosure's content) standing.
  run_in_page(view, R"(
    const drawn = (a) => a.effect.target instanceof Element && a.effect.target.checkVisibility();
    const ending = document.getAnimations().filter((a) => drawn(a) && a.effect.getComputedTiming().endTime !== Infinity);
    await Promise.all(ending.map((a) => a.finished.catch(() => null)));
    await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));)");
  // Handles what is already pending without blocking, so GTK can paint the page's latest frame
  // before the sync below waits for the X server to process it.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  gdk_display_sync(gtk_widget_get_display(GTK_WIDGET(window)));
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  GdkPixbuf* pixbuf =
      gdk_pixbuf_get_from_window(surface, 0, 0, gdk_window_get_width(surface), gdk_window_get_height(surface));
  if (pixbuf == nullptr) return std::nullopt;
  // Gives four bytes a pixel whatever the source had; FALSE means no colour is made transparent.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  g_object_unref(pixbuf);
  Rgba image{.width = gdk_pixbuf_get_width(rgba), .height = gdk_pixbuf_get_height(rgba), .pixels = {}};
  for (int y = 0; y < image.height; ++y) {
    // Rows may be padded, so the stride finds each row but only width * 4 bytes are copied: 12 for
    // a width of 3.
    const guchar* row = gdk_pixbuf_get_pixels(rgba) + y * gdk_pixbuf_get_rowstride(rgba);
    image.pixels.insert(image.pixels.end(), row, row + image.width * 4);
  }
  g_object_unref(rgba);
  return image;
}

bool save_png(const Rgba& image, const std::filesystem::path& file) {
  // The pixbuf borrows the image's bytes without copying them, so the image must outlive it; rows
  // are packed, 400 bytes for 100 pixels.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                               image.height, image.width * 4, nullptr, nullptr);
  const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr) != FALSE;
  g_object_unref(pixbuf);
  return saved;
}

}  // namespace orvena::desktop::testing
