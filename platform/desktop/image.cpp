#include "platform/desktop/image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>
#include <string>

namespace orvena::desktop {

Expected<Rgba> decode_png(std::span<const std::uint8_t> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return Error("the PNG image loader is not available");
  GError* error = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) != 0;
  const bool closed = written && gdk_pixbuf_loader_close(loader, &error) != 0;
  if (!closed) {
    if (!written) (void)gdk_pixbuf_loader_close(loader, nullptr);
    std::string message = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    g_object_unref(loader);
    return Error("invalid PNG image: " + message);
  }
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader);
  GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  g_object_unref(loader);
  if (with_alpha == nullptr) return Error("invalid PNG image: no pixels");

  Rgba image;
  image.width = gdk_pixbuf_get_width(with_alpha);
  image.height = gdk_pixbuf_get_height(with_alpha);
  const int stride = gdk_pixbuf_get_rowstride(with_alpha);
  const guint8* rows = gdk_pixbuf_read_pixels(with_alpha);
  const std::size_t row_bytes = static_cast<std::size_t>(image.width) * 4;
  image.pixels.resize(row_bytes * image.height);
  for (int y = 0; y < image.height; ++y) {
    std::memcpy(image.pixels.data() + y * row_bytes, rows + static_cast<std::size_t>(y) * stride, row_bytes);
  }
  g_object_unref(with_alpha);
  return image;
}

}  // namespace orvena::desktop
