/*
 * Checks the text the bridge's native side produces and accepts, without running any JavaScript.
 * Small builders are compared with exact strings or parsed back as JSON, the parser is fed
 * accepted and refused messages, and the assembled scripts are searched for the pieces that tie
 * the two worlds together. The tests share no state and can run in any order.
 */
#include "platform/desktop/bridge_script.h"

#include <gtest/gtest.h>

namespace orvena::desktop {
namespace {

// Each expected literal includes its outer quotes. The second text tries to close the string and
// add a call; its quotes come back escaped, so it stays one literal. The slash in a script tag is
// left alone.
TEST(JsStringLiteral, NothingEscapesTheLiteral) {
  const struct {
    std::string text;
    std::string literal;
  } cases[] = {
      {"plain", "\"plain\""},
      {"\"); alert(1); (\"", "\"\\\"); alert(1); (\\\"\""},
      {"</script><script>", "\"</script><script>\""},
      {"back\\slash\nline", "\"back\\\\slash\\nline\""},
      {"\xE2\x80\xA8", "\"\\u2028\""},   // a line separator ends a line in older engines
      {"réduction", "\"r\\u00e9duction\""},
      {std::string("bad \xff byte"), "\"bad \\ufffd byte\""},
  };
  for (const auto& c : cases) EXPECT_EQ(js_string_literal(c.text), c.literal) << c.text;
}

TEST(EventScript, NameAndPayloadTravelAsLiterals) {
  EXPECT_EQ(event_script("tray-toggle", "null"),
            "(() => { const deliver = window.__ORVENA_EVENT__; if (deliver) deliver(\"tray-toggle\", \"null\"); })();");
  // Hostile texts stay inside their two literals: the script is the fixed
  // frame around exactly two JSON strings that read back as the texts.
  const std::string event = "x\");evil();(\"";
  // Valid JSON whose message already holds escaped quotes, so the literal has to escape them a
  // second time.
  const std::string payload = R"({"message":"\"); evil(); (\""})";
  const std::string script = event_script(event, payload);
  const std::string head = "(() => { const deliver = window.__ORVENA_EVENT__; if (deliver) deliver(";
  const std::string tail = "); })();";
  // Fatal checks, because the slice below cuts by the lengths of head and tail.
  ASSERT_EQ(script.substr(0, head.size()), head);
  ASSERT_EQ(script.substr(script.size() - tail.size()), tail);
  // In brackets the two literals form a JSON array. Anything loose between or after them would
  // fail the parse or the comparison.
  const Json arguments = Json::parse("[" + script.substr(head.size(), script.size() - head.size() - tail.size()) + "]");
  EXPECT_EQ(arguments, Json::array({event, payload}));
}

TEST(ReplyEnvelope, OkCarriesTheValueErrorCarriesTheText) {
  EXPECT_EQ(reply_envelope_ok("{\"a\":1}"), "{\"ok\":true,\"value\":{\"a\":1}}");
  EXPECT_EQ(reply_envelope_ok("null"), "{\"ok\":true,\"value\":null}");
  // Json sorts its keys, so "error" comes before "ok"; the page reads them by name.
  EXPECT_EQ(reply_envelope_error("Entrée « x » introuvable"),
            "{\"error\":\"Entrée « x » introuvable\",\"ok\":false}");
}

TEST(ParseBridgeMessage, AcceptsCallsAndRefusesTheRest) {
  auto call = parse_bridge_message(R"({"kind":"invoke","name":"set_strength","args":{"strength":"low"}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->kind, BridgeMessage::Kind::Invoke);
  EXPECT_EQ(call->name, "set_strength");
  EXPECT_EQ(call->args, Json({{"strength", "low"}}));

  // Without args the message still carries an empty object.
  auto builtin = parse_bridge_message(R"({"kind":"builtin","name":"window.show"})");
  ASSERT_TRUE(builtin);
  EXPECT_EQ(builtin->kind, BridgeMessage::Kind::Builtin);
  EXPECT_EQ(builtin->args, Json::object());

  // In turn: no JSON, not an object, no kind, unknown kind, a name that is not a string, args that
  // are an array.
  for (const char* bad : {"", "[]", R"({"name":"x"})", R"({"kind":"eval","name":"x"})",
                          R"({"kind":"invoke","name":1})", R"({"kind":"invoke","name":"x","args":[1]})"}) {
    EXPECT_FALSE(parse_bridge_message(bad)) << bad;
  }
}

// Arguments nested past the reading limit are refused: kept, they would
// overflow the stack of the thread that copies them.
TEST(ParseBridgeMessage, RefusesArgumentsNestedTooDeep) {
  // The message and its args object are two levels, and the brackets add `depth` more. With a
  // limit of 128, 126 brackets just fit and 127 make 129.
  const auto call_with = [](int depth) {
    return R"({"kind":"invoke","name":"x","args":{"a":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
  };
  EXPECT_TRUE(parse_bridge_message(call_with(kMaxJsonDepth - 2)));
  // One level too many, then a depth far past the limit, which must end in the same plain error.
  for (const int depth : {kMaxJsonDepth - 1, 100'000}) {
    const auto refused = parse_bridge_message(call_with(depth));
    ASSERT_FALSE(refused) << depth;
    EXPECT_EQ(refused.error().chain(), "invalid JSON in bridge message: nested deeper than 128 levels");
  }
}

TEST(BridgeScripts, CoreThenThePlugInObjects) {
  const auto scripts = bridge_scripts("0.3.4");
  ASSERT_EQ(scripts.size(), 3u);
  // Only the bridge's own world reaches the handler; the page's goes through it.
  for (const std::string& script : scripts) EXPECT_EQ(script.find("messageHandlers"), std::string::npos);
  EXPECT_NE(bridge_world_script().find("window.webkit.messageHandlers.orvena"), std::string::npos);
  // Both ends must hold the same quoted event name, or calls would go out with nobody listening.
  EXPECT_NE(scripts[0].find("\"orvena-bridge-call\""), std::string::npos);
  EXPECT_NE(bridge_world_script().find("\"orvena-bridge-call\""), std::string::npos);
  EXPECT_NE(scripts[0].find("Promise.resolve(\"0.3.4\")"), std::string::npos);
  EXPECT_NE(scripts[1].find("bridge.autostart"), std::string::npos);
  EXPECT_NE(scripts[2].find("bridge.updater"), std::string::npos);
}

}  // namespace
}  // namespace orvena::desktop
