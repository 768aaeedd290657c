// The status item of a Linux desktop: an AppIndicator (StatusNotifierItem)
// through libayatana-appindicator, which falls back to a GtkStatusIcon where
// the panel has no StatusNotifier host. Its icon goes to the panel as a PNG
// file in a private folder of its own (0700, removed with the tray), since
// the indicator protocol names icons instead of carrying pixels. The panel
// has no template images: the flag is kept and the icon drawn as it is.
// Created and used on the GTK thread only.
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
