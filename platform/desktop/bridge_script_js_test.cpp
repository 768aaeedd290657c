// The bridge's scripts run in JavaScriptCore without a web view: a stand-in
// document (an event target) and message handler take the place of the
// page's. Both worlds share one context here; the real window keeps them
// apart (desktop_gui_test).
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>

#include "common/json.h"
#include "platform/desktop/bridge_script.h"

namespace orvena::desktop {
namespace {

// The handler answers each posted message in the order the test says.
constexpr const char* kStandIns = R"JS(
  globalThis.window = globalThis;
  globalThis.EventTarget = class {
    constructor() { this.listeners = new Map(); }
    addEventListener(type, listener) {
      if (!this.listeners.has(type)) this.listeners.set(type, []);
      this.listeners.get(type).push(listener);
    }
    dispatchEvent(event) {
      for (const listener of this.listeners.get(event.type) || []) listener(event);
      return true;
    }
  };
  globalThis.CustomEvent = class { constructor(type, init) { this.type = type; this.detail = init.detail; } };
  globalThis.document = new EventTarget();
  globalThis.errors = [];
  globalThis.console = { error: (error) => errors.push(String(error)) };
  globalThis.posted = [];
  globalThis.answers = [];
  window.webkit = { messageHandlers: { orvena: { postMessage: (text) => {
    posted.push(JSON.parse(text));
    return new Promise((resolve, reject) => answers.push({ resolve, reject }));
  } } } };
  globalThis.heard = [];
  globalThis.hear = (label) => (message) => heard.push([label, message.event, message.payload]);
)JS";

class BridgeScriptJs : public ::testing::Test {
 protected:
  void SetUp() override {
    run(kStandIns);
    run(bridge_world_script());
    for (const std::string& script : bridge_scripts("0.3.4")) run(script);
  }
  void TearDown() override { g_object_unref(context_); }

  // Evaluates `script`; pending promise reactions run before it returns.
  Json run(const std::string& script) {
    JSCValue* value = jsc_context_evaluate(context_, script.c_str(), static_cast<gssize>(script.size()));
    if (JSCException* exception = jsc_context_get_exception(context_)) {
      ADD_FAILURE() << jsc_exception_get_message(exception) << " in: " << script;
      jsc_context_clear_exception(context_);
    }
    char* text = jsc_value_to_json(value, 0);
    Json out = text != nullptr ? Json::parse(text) : Json();
    g_free(text);
    g_object_unref(value);
    return out;
  }
  Json heard() { return run("heard"); }

  JSCContext* context_ = jsc_context_new();
};

TEST_F(BridgeScriptJs, AnEventNobodyHeardWaitsForItsFirstListener) {
  run(R"(__ORVENA_EVENT__("update-available", '{"version":"0.3.5","body":null}');
         __ORVENA_EVENT__("update-available", '{"version":"0.3.6","body":"notes"}');
         __ORVENA_EVENT__("tray-toggle", "null");)");
  EXPECT_EQ(heard(), Json::array());

  run(R"(__ORVENA__.listen("update-available", hear("first"));)");
  // Only the latest payload, once, and to the first listener only.
  run(R"(__ORVENA__.listen("update-available", hear("second"));)");
  EXPECT_EQ(heard(), Json::parse(R"([["first","update-available",{"version":"0.3.6","body":"notes"}]])"));

  run(R"(heard.length = 0; __ORVENA_EVENT__("update-available", '{"version":"0.3.7","body":null}');)");
  EXPECT_EQ(heard(), Json::parse(R"([["first","update-available",{"version":"0.3.7","body":null}],
                                     ["second","update-available",{"version":"0.3.7","body":null}]])"));

  // Heard events are not kept: a later listener of them gets nothing old.
  run(R"(heard.length = 0; __ORVENA__.listen("update-available", hear("third"));)");
  EXPECT_EQ(heard(), Json::array());

  // An event whose listeners all left waits again.
  run(R"(heard.length = 0;
         __ORVENA__.listen("show-about", hear("gone")).then((unlisten) => unlisten());)");
  run(R"(__ORVENA_EVENT__("show-about", "null"); __ORVENA__.listen("show-about", hear("back"));)");
  EXPECT_EQ(heard(), Json::parse(R"([["back","show-about",null]])"));

  run(R"(heard.length = 0; __ORVENA__.listen("tray-toggle", hear("late"));)");
  EXPECT_EQ(heard(), Json::parse(R"([["late","tray-toggle",null]])"));
  EXPECT_EQ(run("errors"), Json::array());
}

TEST_F(BridgeScriptJs, CallsReachTheHandlerAndTheirAnswersTheCaller) {
  run(R"(globalThis.outcomes = [];
         const settle = (label) => [(value) => outcomes.push([label, "ok", value]),
                                    (error) => outcomes.push([label, "error", error, typeof error])];
         __ORVENA__.invoke("echo", { deviceName: "Studio" }).then(...settle("echo"));
         __ORVENA__.invoke("fail").then(...settle("fail"));
         __ORVENA__.showWindow().then(...settle("show"));
         __ORVENA__.invoke("lost").then(...settle("lost"));)");
  EXPECT_EQ(run("posted"), Json::parse(R"([{"kind":"invoke","name":"echo","args":{"deviceName":"Studio"}},
                                          {"kind":"invoke","name":"fail","args":{}},
                                          {"kind":"builtin","name":"window.show","args":{}},
                                          {"kind":"invoke","name":"lost","args":{}}])"));
  // Answered out of order; a handler that fails without a text still gives one.
  run(R"(answers[2].resolve('{"ok":true,"value":null}');
         answers[1].resolve('{"ok":false,"error":"Entrée « micro » introuvable"}');
         answers[0].resolve('{"ok":true,"value":{"n":1.5}}');
         answers[3].reject(new Error("handler gone"));)");
  EXPECT_EQ(run("outcomes"), Json::parse(R"([["show","ok",null],
                                            ["fail","error","Entrée « micro » introuvable","string"],
                                            ["echo","ok",{"n":1.5}],
                                            ["lost","error","handler gone","string"]])"));
}

}  // namespace
}  // namespace orvena::desktop
