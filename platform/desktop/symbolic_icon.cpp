#include "platform/desktop/symbolic_icon.h"

#include <cstdio>
#include <set>

namespace orvena::desktop {
namespace {

// The pixels at or above `level` as one path: a rectangle per run of a row.
std::string region_path(const Rgba& icon, int level) {
  std::string path;
  for (int y = 0; y < icon.height; ++y) {
    for (int x = 0; x < icon.width;) {
      if (icon.alpha(x, y) < level) {
        ++x;
        continue;
      }
      const int start = x;
      while (x < icon.width && icon.alpha(x, y) >= level) ++x;
      path += "M" + std::to_string(start) + " " + std::to_string(y) + "h" + std::to_string(x - start) + "v1h-" +
              std::to_string(x - start) + "z";
    }
  }
  return path;
}

}  // namespace

Expected<std::string> symbolic_icon_svg(const Rgba& icon) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.pixels.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
    return Error("invalid icon image");
  }
  std::set<int> levels;
  for (int y = 0; y < icon.height; ++y) {
    for (int x = 0; x < icon.width; ++x) {
      if (icon.alpha(x, y) > 0) levels.insert(icon.alpha(x, y));
    }
  }
  const std::string width = std::to_string(icon.width);
  const std::string height = std::to_string(icon.height);
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + width + "\" height=\"" + height +
                    "\" viewBox=\"0 0 " + width + " " + height +
                    "\">\n<style id=\"current-color-scheme\" type=\"text/css\">"
                    ".ColorScheme-Text { color:#808080; }</style>\n";
  // Nested regions, each over the one before: pixel edges inside the shape
  // are covered from below, so no seam shows when a panel scales it. A
  // region's opacity brings the pixels at its level to their alpha:
  // 1 - a(level) = (1 - a(level before)) * (1 - opacity).
  double below = 0.0;
  for (const int level : levels) {
    const double alpha = level / 255.0;
    const double opacity = 1.0 - (1.0 - alpha) / (1.0 - below);
    char opacity_text[32];
    std::snprintf(opacity_text, sizeof opacity_text, "%.6g", opacity);
    svg += "<path class=\"ColorScheme-Text\" fill=\"currentColor\" fill-opacity=\"" + std::string(opacity_text) +
           "\" d=\"" + region_path(icon, level) + "\"/>\n";
    below = alpha;
  }
  svg += "</svg>\n";
  return svg;
}

}  // namespace orvena::desktop
