// The page's four files as the build stored them in the program,
// Brotli-compressed (build_tools/asset_pack.cpp), keyed by request path.
//
//   auto context = build_app_context(page_assets());
#pragma once

#include "platform/desktop/assets.h"

namespace orvena::app {

const desktop::AssetTable& page_assets();

}  // namespace orvena::app
