// libFuzzer target: any bytes as a message the page posts to the bridge, then
// the program's command table as the dispatcher runs it, each body replaced
// by one that reads every declared argument. A message that reads names a
// command and carries an object of arguments; a known command is answered
// exactly once, and its body runs exactly when every declared argument has
// its declared JSON type (an optional string may be missing or null) and
// then reads as the value sent; an unknown one is left to the bridge. Every
// answer reaches the page as an envelope that reads as JSON.
// Seeds: app/commands/fuzz/corpus.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/command_table.h"
#include "app/commands/dispatcher.h"
#include "common/testing/fuzz_check.h"
#include "platform/desktop/bridge_script.h"
#include "platform/desktop/testing/fake_app.h"

namespace {

using namespace orvena::app;
using orvena::Json;
namespace desktop = orvena::desktop;

// The JSON type an argument must have, judged apart from the decoder.
bool has_declared_type(const Json& args, const ArgSpec& spec) {
  const auto found = args.find(spec.key);
  if (found == args.end()) return spec.type == ArgType::OptionalString;
  switch (spec.type) {
    case ArgType::String: return found->is_string();
    case ArgType::Bool: return found->is_boolean();
    case ArgType::Number: return found->is_number();
    case ArgType::OptionalString: return found->is_string() || found->is_null();
  }
  return false;
}

// Every body reads its arguments and answers "null"; nothing else runs.
CommandBody reading_body(std::vector<ArgSpec> specs, bool& ran) {
  return [specs = std::move(specs), &ran](CommandContext& context) -> orvena::Expected<std::string> {
    ran = true;
    const Json& raw = context.raw_args();
    for (const ArgSpec& spec : specs) {
      const auto sent = raw.find(spec.key);
      switch (spec.type) {
        case ArgType::String: ORVENA_FUZZ_CHECK(*sent == context.args().string(spec.key)); break;
        case ArgType::Bool: ORVENA_FUZZ_CHECK(*sent == context.args().boolean(spec.key)); break;
        case ArgType::Number: ORVENA_FUZZ_CHECK(sent->get<double>() == context.args().number(spec.key)); break;
        case ArgType::OptionalString: {
          const auto value = context.args().optional_string(spec.key);
          ORVENA_FUZZ_CHECK(sent == raw.end() || sent->is_null() ? !value : *sent == *value);
          break;
        }
      }
    }
    return std::string("null");
  };
}

struct Bridge {
  bool ran = false;
  std::shared_ptr<desktop::testing::FakeApp> app =
      std::make_shared<desktop::testing::FakeApp>(std::filesystem::path("/nonexistent/orvena-fuzz"));
  std::vector<CommandSpec> table = command_table(CommandServices{});
  std::unique_ptr<Dispatcher> dispatcher;

  Bridge() {
    for (CommandSpec& spec : table) {
      spec.body = reading_body(spec.args, ran);
      for (const std::string& state : spec.states) app->state().manage(state, std::make_shared<int>(0));
    }
    dispatcher = std::make_unique<Dispatcher>(table);
  }
};

void check_envelope(bool ok, const std::string& text) {
  const std::string envelope = ok ? desktop::reply_envelope_ok(text) : desktop::reply_envelope_error(text);
  const auto parsed = orvena::parse_json(envelope, "reply");
  ORVENA_FUZZ_CHECK(parsed && parsed->is_object() && parsed->at("ok") == ok);
  for (const char c : desktop::js_string_literal(envelope)) ORVENA_FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Bridge bridge;
  const auto message = desktop::parse_bridge_message(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!message) {
    check_envelope(false, message.error().message());
    return 0;
  }
  ORVENA_FUZZ_CHECK(message->args.is_object());
  if (message->kind != desktop::BridgeMessage::Kind::Invoke) return 0;

  int answers = 0;
  bool ok = false;
  std::string text;
  const desktop::Call call{message->name, message->args, desktop::Reply([&](bool answer_ok, std::string answer) {
                             ++answers;
                             ok = answer_ok;
                             text = std::move(answer);
                           })};
  const CommandSpec* spec = bridge.dispatcher->find(call.command);
  if (spec == nullptr) {
    ORVENA_FUZZ_CHECK(!bridge.dispatcher->handle(bridge.app, call) && answers == 0);
    check_envelope(false, desktop::unknown_command_text(call.command));
    return 0;
  }
  bridge.ran = false;
  run_command(*spec, bridge.app, call);
  ORVENA_FUZZ_CHECK(answers == 1);
  bool well_typed = true;
  for (const ArgSpec& arg : spec->args) well_typed = well_typed && has_declared_type(call.args, arg);
  ORVENA_FUZZ_CHECK(bridge.ran == well_typed && ok == well_typed);
  check_envelope(ok, text);
  return 0;
}
