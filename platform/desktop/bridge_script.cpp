/*
 * Builds the JavaScript for both ends of the bridge as text, and reads and writes the JSON that
 * crosses it. A page call is numbered and kept in a map, travels as a DOM event to the isolated
 * world and on to the message handler, and parse_bridge_message reads it; a reply envelope returns
 * under the same number and settles the promise. Events skip that path: event_script calls into
 * the page. The core and world scripts are templates whose markers are filled on request. The core
 * script must run first, as the other two page scripts extend its object.
 */
#include "platform/desktop/bridge_script.h"

#include "common/json.h"

namespace orvena::desktop {
namespace {

// Defines window.__ORVENA__ and window.__ORVENA_EVENT__ (the native side's
// way in), in the page's own world. The page's world has no message handler:
// a call goes as a DOM event to the bridge's isolated world (kWorldScript),
// which only the top frame runs, and its answer comes back the same way.
// The references the bridge uses are taken before the page's script runs,
// so a page cannot swap them out under it. An event that arrives while
// nothing listens to it is kept (its latest payload) for the first listener.
constexpr std::string_view kCoreScript = R"JS((() => {
  "use strict";
  const root = document;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const Custom = CustomEvent;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const calls = new Map();
  let lastCall = 0;
  root.addEventListener("@REPLY_EVENT@", (event) => {
    if (typeof event.detail !== "string") return;
    const { id, envelope } = parse(event.detail);
    const call = calls.get(id);
    if (!call) return;
    calls.delete(id);
    const reply = parse(envelope);
    if (reply.ok) call.resolve(reply.value); else call.reject(reply.error);
  });
  const post = (kind, name, args) => new Promise((resolve, reject) => {
    const id = ++lastCall;
    calls.set(id, { resolve, reject });
    const message = stringify({ kind, name: String(name), args: args === undefined ? {} : args });
    dispatch.call(root, new Custom("@CALL_EVENT@", { detail: stringify({ id, message }) }));
  });
  const listeners = new Map();
  const unheard = new Map();
  const deliver = (entry, event, payloadText) => {
    try { entry({ event, payload: parse(payloadText) }); } catch (error) { console.error(error); }
  };
  const builtin = (name) => (args) => post("builtin", name, args);
  const bridge = {
    invoke: (command, args = {}) => post("invoke", command, args),
    listen: (event, handler) => {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      const set = listeners.get(name);
      const entry = (message) => handler(message);
      set.add(entry);
      if (unheard.has(name)) {
        const payloadText = unheard.get(name);
        unheard.delete(name);
        // After the caller has its unlisten function, as for any event.
        Promise.resolve().then(() => { if (set.has(entry)) deliver(entry, name, payloadText); });
      }
      return Promise.resolve(() => set.delete(entry));
    },
    getVersion: () => Promise.resolve(@VERSION@),
    showWindow: builtin("window.show"),
    builtin: (name, args) => post("builtin", name, args),
    app: { getName: builtin("app.name"), getVersion: builtin("app.version") },
    window: { show: builtin("window.show"), hide: builtin("window.hide"), close: builtin("window.close"),
              minimize: builtin("window.minimize"), setTitle: builtin("window.set_title") },
    path: { appDataDir: builtin("path.app_data_dir"), appConfigDir: builtin("path.app_config_dir") },
  };
  Object.defineProperty(window, "__ORVENA__", { value: bridge, writable: false, configurable: false });
  Object.defineProperty(window, "__ORVENA_EVENT__", {
    value: (event, payloadText) => {
      const set = listeners.get(event);
      if (!set || set.size === 0) {
        unheard.set(event, payloadText);
        return;
      }
      for (const entry of [...set]) deliver(entry, event, payloadText);
    },
    writable: false, configurable: false });
})();
)JS";

// The other end of the page's calls, in the bridge's isolated world: the
// only script that can reach the message handler, injected into the top
// frame alone. Frames see neither the handler nor this world.
constexpr std::string_view kWorldScript = R"JS((() => {
  "use strict";
  const handler = window.webkit.messageHandlers.@HANDLER@;
  const root = document;
  const answer = (id, envelope) =>
    root.dispatchEvent(new CustomEvent("@REPLY_EVENT@", { detail: JSON.stringify({ id, envelope }) }));
  root.addEventListener("@CALL_EVENT@", (event) => {
    if (typeof event.detail !== "string") return;
    let call;
    try { call = JSON.parse(event.detail); } catch (error) { return; }
    if (call === null || typeof call !== "object" || typeof call.message !== "string") return;
    handler.postMessage(call.message).then(
      (envelope) => answer(call.id, envelope),
      (error) => answer(call.id, JSON.stringify({ ok: false,
          error: typeof error === "string" ? error : String((error && error.message) || error) })));
  });
})();
)JS";

// The core script locks the window property but leaves the bridge object extensible, which is what
// lets this add a member. Without a bridge it returns and defines nothing.
constexpr std::string_view kAutostartScript = R"JS((() => {
  const bridge = window.__ORVENA__;
  if (!bridge) return;
  bridge.autostart = Object.freeze({
    enable: () => bridge.builtin("autostart.enable"),
    disable: () => bridge.builtin("autostart.disable"),
    isEnabled: () => bridge.builtin("autostart.is_enabled"),
  });
})();
)JS";

// The wrappers take no parameters, so whatever a page passes is dropped and the core's post sends
// {} as args.
constexpr std::string_view kUpdaterScript = R"JS((() => {
  const bridge = window.__ORVENA__;
  if (!bridge) return;
  bridge.updater = Object.freeze({
    check: () => bridge.builtin("updater.check"),
    downloadAndInstall: () => bridge.builtin("updater.download_and_install"),
  });
})();
)JS";

// `from` must not be empty: an empty search text matches at every position and the loop would not
// end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement holding the marker is not
  // expanded again: "a" to "aa" in "ba" gives "baa", and the next search starts at 3, the end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Both ends take their event names from here, so they cannot differ. The names land unescaped
// inside quoted literals and must hold no quote or backslash.
std::string with_event_names(std::string script) {
  script = replace_all(std::move(script), "@CALL_EVENT@", kCallEvent);
  return replace_all(std::move(script), "@REPLY_EVENT@", kReplyEvent);
}

}  // namespace

std::vector<std::string> bridge_scripts(std::string_view version) {
  // The version goes in last, so marker text inside it stays as it is. Its marker stands unquoted
  // in the template because the literal brings its own quotes: 0.3.4 gives
  // Promise.resolve("0.3.4").
  std::string core = replace_all(with_event_names(std::string(kCoreScript)), "@VERSION@", js_string_literal(version));
  return {std::move(core), std::string(kAutostartScript), std::string(kUpdaterScript)};
}

std::string bridge_world_script() {
  // The handler's name becomes a property after a dot, messageHandlers.orvena, so it has to be a
  // valid JavaScript identifier.
  return replace_all(with_event_names(std::string(kWorldScript)), "@HANDLER@", kMessageHandler);
}

std::string js_string_literal(std::string_view text) {
  // The `true` asks for ASCII output, which also escapes U+2028. The replace handler turns bad
  // bytes into U+FFFD where the default one would throw.
  return Json(std::string(text)).dump(-1, ' ', true, Json::error_handler_t::replace);
}

std::string event_script(std::string_view event, std::string_view payload_json) {
  // The payload is JSON text wrapped in a second literal, so {"a":1} arrives as a string and the
  // page parses it once per listener. Where the core script has not run, the event is dropped, not
  // kept for a later listener.
  return "(() => { const deliver = window.__ORVENA_EVENT__; if (deliver) deliver(" + js_string_literal(event) + ", " +
         js_string_literal(payload_json) + "); })();";
}

// The value is spliced in unchecked. An empty one would give {"ok":true,"value":}, on which the
// page's parse throws after the call has left its map, so the promise would never settle; a
// command without a result needs "null".
std::string reply_envelope_ok(std::string_view value_json) {
  return "{\"ok\":true,\"value\":" + std::string(value_json) + "}";
}

std::string reply_envelope_error(std::string_view text) {
  // Accents stay as UTF-8 here, since the envelope is parsed as JSON and not placed in a script.
  return Json{{"ok", false}, {"error", std::string(text)}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Stops at the first check that fails and returns its error; keys other than kind, name and args
// are ignored.
Expected<BridgeMessage> parse_bridge_message(std::string_view text) {
  auto parsed = parse_json(text, "bridge message");
  if (!parsed) return std::move(parsed).error();
  const Json& message = *parsed;
  if (!message.is_object()) return Error("bridge message is not an object");
  const auto kind = message.find("kind");
  const auto name = message.find("name");
  const auto args = message.find("args");
  // The end() tests must come before the iterators are dereferenced, and the string test before
  // the get below, which throws on another type.
  if (kind == message.end() || !kind->is_string() || name == message.end() || !name->is_string()) {
    return Error("bridge message without kind or name");
  }
  BridgeMessage out;
  if (*kind == "invoke") {
    out.kind = BridgeMessage::Kind::Invoke;
  } else if (*kind == "builtin") {
    out.kind = BridgeMessage::Kind::Builtin;
  } else {
    return Error("bridge message of unknown kind");
  }
  // Set before the args are checked, because their error text names the command.
  out.name = name->get<std::string>();
  // Missing or null args keep the default empty object, so whoever gets the message can rely on an
  // object: invoke("x", null) posts null and arrives as {}. An array or a plain value is refused.
  if (args != message.end() && args->is_object()) {
    out.args = *args;
  } else if (args != message.end() && !args->is_null()) {
    return Error("invalid args for command " + out.name + ": expected an object");
  }
  return out;
}

}  // namespace orvena::desktop
