/*
 * Checks the configuration record and copies it, field by field, into the context the framework
 * starts from. The first invalid entry ends the build with an Error, so a caller gets a complete
 * context or none. The overload without a record supplies the compiled-in one.
 */
#include "app/app_context.h"

#include "platform/desktop/bridge_script.h"

namespace orvena::app {

std::string content_security_policy(const AppConfigRecord& record) {
  std::string policy;
  for (const auto& [directive, sources] : record.csp) {
    // The separator goes in front of every directive but the first, so the policy never ends in ";
    // ". A record without directives gives an empty policy.
    if (!policy.empty()) policy += "; ";
    policy += directive + " " + sources;
  }
  return policy;
}

Expected<desktop::AppContext> build_app_context(const AppConfigRecord& record, const desktop::AssetTable& assets) {
  // The context carries both the parsed version and its original text; the bridge scripts below
  // get the text.
  const auto version = desktop::parse_semantic_version(record.version);
  if (!version) return Error("invalid version in the configuration: \"" + record.version + "\"");

  desktop::AppContext context;
  context.identifier = record.identifier;
  context.package = {record.product_name, *version, record.version, record.main_binary_name};
  for (const WindowRecord& w : record.windows) {
    // The label is checked before `create`, so an unlabelled window fails the build even when it
    // would not be created.
    if (w.label.empty()) return Error("a window of the configuration has no label");
    if (!w.create) continue;
    // Zoom shortcuts (off) and drag-and-drop (reported, ignored by the page)
    // need nothing here: WebKitGTK has no zoom shortcuts of its own, and a
    // dropped file cannot navigate the window away from its content.
    desktop::WindowConfig window{
        .label = w.label,
        .start_page = w.url,
        .title = w.title,
        .width = w.width,
        .height = w.height,
        .min_width = w.min_width,
        .min_height = w.min_height,
        .max_width = w.max_width > 0 ? std::optional<int>(w.max_width) : std::nullopt,
        .max_height = w.max_height > 0 ? std::optional<int>(w.max_height) : std::nullopt,
        .visible = w.visible,
        .resizable = w.resizable,
        .decorations = w.decorations,
    };
    context.windows.push_back(std::move(window));
  }
  context.assets = assets;
  // A record without a PNG icon has no pixels; the context then keeps its own initial value.
  if (!record.window_icon.pixels.empty()) context.default_window_icon = record.window_icon;
  context.content_security_policy = content_security_policy(record);
  // One empty pattern rejects the whole record, before any permissions are put in the context.
  for (const std::string& pattern : record.permission_windows) {
    if (pattern.empty()) return Error("an empty window pattern in the permissions");
  }
  context.permissions = {record.permission_windows, record.permissions};
  context.updater = {record.updater_endpoints, record.updater_pubkey};
  context.bridge_scripts = desktop::bridge_scripts(record.version);
  return context;
}

Expected<desktop::AppContext> build_app_context(const desktop::AssetTable& assets) {
  return build_app_context(app_config_record(), assets);
}

}  // namespace orvena::app
