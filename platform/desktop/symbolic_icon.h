// An icon drawn by its alpha alone (a shape in no colour of its own, which
// the system draws in the colour around it) as a symbolic icon of a Linux
// icon theme: an SVG whose shapes the panel fills with its own foreground
// colour, keeping their opacity, when the file is named "<name>-symbolic.svg".
// Panels that recolour by KDE's stylesheet convention find it too; one that
// recolours nothing draws it in a grey that shows on light and dark alike.
//
//   auto svg = symbolic_icon_svg(mask);   // 44 x 44 alpha mask
//   if (!svg) return svg.error();
#pragma once

#include <string>

#include "common/error.h"
#include "platform/desktop/image.h"

namespace orvena::desktop {

// The same size in SVG units as the image in pixels; each pixel keeps its
// alpha. Fails when the pixels do not match the size.
Expected<std::string> symbolic_icon_svg(const Rgba& icon);

}  // namespace orvena::desktop
