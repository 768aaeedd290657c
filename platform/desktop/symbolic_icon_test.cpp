#include "platform/desktop/symbolic_icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace orvena::desktop {
namespace {

Rgba mask(int width, int height, const std::function<int(int x, int y)>& alpha) {
  Rgba icon{.width = width, .height = height, .pixels = {}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) icon.pixels.insert(icon.pixels.end(), {0, 0, 0, std::uint8_t(alpha(x, y))});
  }
  return icon;
}

// The SVG as librsvg draws it, the loader panels use through GTK.
Rgba render(const std::string& svg, int width, int height) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", &error);
  EXPECT_NE(loader, nullptr) << (error != nullptr ? error->message : "");
  if (loader == nullptr) return {};
  gdk_pixbuf_loader_set_size(loader, width, height);
  const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg.data()), svg.size(), &error) &&
                    gdk_pixbuf_loader_close(loader, &error);
  EXPECT_TRUE(read) << (error != nullptr ? error->message : "");
  g_clear_error(&error);
  Rgba out;
  if (GdkPixbuf* pixbuf = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
    out.width = gdk_pixbuf_get_width(pixbuf);
    out.height = gdk_pixbuf_get_height(pixbuf);
    const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    for (int y = 0; y < out.height; ++y) {
      const guchar* row = pixels + y * gdk_pixbuf_get_rowstride(pixbuf);
      for (int x = 0; x < out.width; ++x) {
        const bool has_alpha = gdk_pixbuf_get_has_alpha(pixbuf) != FALSE;
        const guchar* p = row + x * gdk_pixbuf_get_n_channels(pixbuf);
        out.pixels.insert(out.pixels.end(), {p[0], p[1], p[2], has_alpha ? p[3] : guchar(255)});
      }
    }
  }
  g_object_unref(loader);
  return out;
}

TEST(SymbolicIcon, EveryPixelKeepsItsAlpha) {
  // Not square, every alpha level a panel icon uses and more, runs that
  // start and end at the edges, a hole, a level only inside another.
  const Rgba icon = mask(13, 9, [](int x, int y) {
    if (y == 0) return x < 4 ? 255 : 0;
    if (y == 8) return x >= 9 ? 21 : 0;
    if (x == 6 && y == 4) return 0;
    if (x >= 2 && x <= 10 && y >= 2 && y <= 6) return (x + y) % 2 == 0 ? 255 : 212;
    return x == 0 || x == 12 ? 128 : 21;
  });
  const auto svg = symbolic_icon_svg(icon);
  ASSERT_TRUE(svg) << svg.error().message();
  const Rgba drawn = render(*svg, 13, 9);
  ASSERT_EQ(drawn.width, 13);
  ASSERT_EQ(drawn.height, 9);
  for (int y = 0; y < 9; ++y) {
    for (int x = 0; x < 13; ++x) EXPECT_NEAR(drawn.alpha(x, y), icon.alpha(x, y), 2) << x << "," << y;
  }
}

TEST(SymbolicIcon, NoSeamWhereLevelsMeetWhenScaled) {
  // Two levels side by side, drawn at a size that puts their border inside
  // a pixel: it must be at least as opaque as the fainter side.
  const Rgba icon = mask(10, 10, [](int x, int) { return x < 5 ? 212 : 255; });
  const auto svg = symbolic_icon_svg(icon);
  ASSERT_TRUE(svg);
  const Rgba drawn = render(*svg, 7, 7);
  ASSERT_EQ(drawn.width, 7);
  for (int y = 0; y < 7; ++y) {
    for (int x = 0; x < 7; ++x) EXPECT_GE(drawn.alpha(x, y), 212 - 2) << x << "," << y;
  }
}

TEST(SymbolicIcon, RefusesPixelsThatDoNotMatchTheSize) {
  Rgba icon = mask(4, 4, [](int, int) { return 255; });
  icon.pixels.pop_back();
  const auto svg = symbolic_icon_svg(icon);
  ASSERT_FALSE(svg);
  EXPECT_EQ(svg.error().message(), "invalid icon image");
  EXPECT_FALSE(symbolic_icon_svg(Rgba{}));
}

}  // namespace
}  // namespace orvena::desktop
