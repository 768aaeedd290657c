// build_app_context: the configuration record compiled into the program,
// turned into what the desktop framework starts with. Pure: it reads no
// file and changes nothing.
//
//   auto context = build_app_context(page_assets());
//   if (!context) { ...one line on stderr, exit 101... }
#pragma once

#include "app/app_config.h"
#include "common/error.h"
#include "platform/desktop/app_context.h"

namespace orvena::app {

// The content-security policy: the record's directives in order, each
// "name sources", joined by "; ".
std::string content_security_policy(const AppConfigRecord& record);

// Fails when the version is not a semantic version or a window or permission
// pattern is empty.
Expected<desktop::AppContext> build_app_context(const AppConfigRecord& record, const desktop::AssetTable& assets);
Expected<desktop::AppContext> build_app_context(const desktop::AssetTable& assets);

}  // namespace orvena::app
