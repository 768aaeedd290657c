// TRAY_ICON_OFF and TRAY_ICON_ON: the status item's two PNG images, drawn at
// build time (build_tools/tray_icon_gen.cpp) and decoded each time they are
// used. 44 × 44 RGBA, black, shaped by alpha: a diamond outline (off) and a
// filled diamond (on).
#pragma once

#include <cstdint>
#include <span>

namespace orvena::app {

std::span<const std::uint8_t> tray_icon_off_png();
std::span<const std::uint8_t> tray_icon_on_png();

}  // namespace orvena::app
