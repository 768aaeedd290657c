#include "platform/desktop/bridge_script.h"

#include "common/json.h"

namespace orvena::desktop {
namespace {

// Defines window.__ORVENA__ and window.__ORVENA_EVENT__ (the native side's
// way in). `post` keeps a reference to the handler taken before the page's
// script runs, so a page cannot swap it out under the bridge.
constexpr std::string_view kCoreScript = R"JS((() => {
  "use strict";
  const handler = window.webkit.messageHandlers.@HANDLER@;
  const post = (kind, name, args) => {
    const message = JSON.stringify({ kind, name: String(name), args: args === undefined ? {} : args });
    return handler.postMessage(message).then(
      (text) => {
        const reply = JSON.parse(text);
        if (reply.ok) return reply.value;
        throw reply.error;
      },
      (error) => { throw typeof error === "string" ? error : String((error && error.message) || error); });
  };
  const listeners = new Map();
  const builtin = (name) => (args) => post("builtin", name, args);
  const bridge = {
    invoke: (command, args = {}) => post("invoke", command, args),
    listen: (event, handler) => {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = (message) => handler(message);
      listeners.get(name).add(entry);
      return Promise.resolve(() => { const set = listeners.get(name); if (set) set.delete(entry); });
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
      if (!set) return;
      const payload = JSON.parse(payloadText);
      for (const entry of [...set]) {
        try { entry({ event, payload }); } catch (error) { console.error(error); }
      }
    },
    writable: false, configurable: false });
})();
)JS";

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

constexpr std::string_view kUpdaterScript = R"JS((() => {
  const bridge = window.__ORVENA__;
  if (!bridge) return;
  bridge.updater = Object.freeze({
    check: () => bridge.builtin("updater.check"),
    downloadAndInstall: () => bridge.builtin("updater.download_and_install"),
  });
})();
)JS";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::vector<std::string> bridge_scripts(std::string_view version) {
  std::string core = replace_all(std::string(kCoreScript), "@HANDLER@", kMessageHandler);
  core = replace_all(std::move(core), "@VERSION@", js_string_literal(version));
  return {std::move(core), std::string(kAutostartScript), std::string(kUpdaterScript)};
}

std::string js_string_literal(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', true, Json::error_handler_t::replace);
}

std::string event_script(std::string_view event, std::string_view payload_json) {
  return "(() => { const deliver = window.__ORVENA_EVENT__; if (deliver) deliver(" + js_string_literal(event) + ", " +
         js_string_literal(payload_json) + "); })();";
}

std::string reply_envelope_ok(std::string_view value_json) {
  return "{\"ok\":true,\"value\":" + std::string(value_json) + "}";
}

std::string reply_envelope_error(std::string_view text) {
  return Json{{"ok", false}, {"error", std::string(text)}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Expected<BridgeMessage> parse_bridge_message(std::string_view text) {
  auto parsed = parse_json(text, "bridge message");
  if (!parsed) return std::move(parsed).error();
  const Json& message = *parsed;
  if (!message.is_object()) return Error("bridge message is not an object");
  const auto kind = message.find("kind");
  const auto name = message.find("name");
  const auto args = message.find("args");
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
  out.name = name->get<std::string>();
  if (args != message.end() && args->is_object()) {
    out.args = *args;
  } else if (args != message.end() && !args->is_null()) {
    return Error("invalid args for command " + out.name + ": expected an object");
  }
  return out;
}

}  // namespace orvena::desktop
