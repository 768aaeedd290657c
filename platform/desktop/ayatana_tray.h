// The status item of a Linux desktop: an AppIndicator (StatusNotifierItem)
// through libayatana-appindicator, which falls back to a GtkStatusIcon where
// the panel has no StatusNotifier host. The indicator protocol names icons
// instead of carrying pixels: the icon goes to the panel as a file in a
// private folder of its own (0700, removed with the tray), named as its icon
// theme path. A template icon (drawn by its alpha alone) goes as a symbolic
// icon, "<name>-symbolic.svg", which the panel draws in its own foreground
// colour as it does its other symbolic icons, so it shows on light and dark
// panels alike; any other icon as a PNG, drawn as it is. Created and used on
// the GTK thread only.
//
//   auto tray = AyatanaTrayBackend().create(std::move(config));
#pragma once

#include "platform/desktop/tray.h"

namespace orvena::desktop {

class AyatanaTrayBackend final : public TrayBackend {
 public:
  Expected<std::shared_ptr<Tray>> create(TrayConfig config) override;
};

}  // namespace orvena::desktop
