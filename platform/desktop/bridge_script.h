// The scripts that put the bridge into every page load, and the one script
// form in which the native side speaks to a page afterwards.
//
// The page sees `window.__ORVENA__`: invoke(command, args) → Promise of the
// command's JSON result, rejected with the error text itself; listen(event,
// handler) → Promise of an unlisten function, the handler getting {event,
// payload}, and the latest payload of that event if it came while nothing
// listened; getVersion(); showWindow(); a few other built-ins (refused
// unless granted) and the launch-at-login and updater plug-in objects.
//
// Calls travel as JSON text through the script-message handler
// `kMessageHandler`, which exists only in the isolated world `kBridgeWorld`
// of the top frame: the page hands them over as DOM events, and frames
// inside the page have no way to the handler. Replies and events come back
// only as JSON string literals parsed in the page, so no outside text is
// ever spliced into script.
//
//   std::string script = event_script("tray-toggle", "null");
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace orvena::desktop {

inline constexpr std::string_view kMessageHandler = "orvena";
inline constexpr std::string_view kBridgeWorld = "orvena-bridge";
// The DOM events that carry a call from the page to the bridge's world and
// its answer back.
inline constexpr std::string_view kCallEvent = "orvena-bridge-call";
inline constexpr std::string_view kReplyEvent = "orvena-bridge-reply";

// For the page's world: the framework's interface, then the autostart and
// updater plug-in objects.
std::vector<std::string> bridge_scripts(std::string_view version);
// For the world `kBridgeWorld` of the top frame: the way to the handler.
std::string bridge_world_script();

// A JavaScript string literal holding `text` (ASCII only: everything else
// escaped), safe to place anywhere in a script. Invalid UTF-8 is replaced.
std::string js_string_literal(std::string_view text);

// Delivers `event` with `payload_json` to the page's listeners.
std::string event_script(std::string_view event, std::string_view payload_json);

// The text a call's promise receives: {"ok":true,"value":…} or
// {"ok":false,"error":"…"}; `value_json` must be JSON text.
std::string reply_envelope_ok(std::string_view value_json);
std::string reply_envelope_error(std::string_view text);

// A call as the page posts it: {"kind":"invoke"|"builtin","name":…,"args":{…}}.
struct BridgeMessage {
  enum class Kind { Invoke, Builtin };
  Kind kind = Kind::Invoke;
  std::string name;
  Json args = Json::object();
};
Expected<BridgeMessage> parse_bridge_message(std::string_view text);

}  // namespace orvena::desktop
