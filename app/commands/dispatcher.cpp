/*
 * Takes a call from its name to its reply: `handle` finds the entry and picks the thread, and
 * `run_command` does the rest there. A failed check replies and returns before the body starts.
 */
#include "app/commands/dispatcher.h"

#include <exception>

#include "platform/desktop/task_pool.h"

namespace orvena::app {

Dispatcher::Dispatcher(std::vector<CommandSpec> commands) : commands_(std::move(commands)) {}

const CommandSpec* Dispatcher::find(std::string_view name) const {
  for (const CommandSpec& spec : commands_) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

void run_command(const CommandSpec& spec, const std::shared_ptr<desktop::AppHandle>& app, const desktop::Call& call) {
  // Nothing thrown by a body may reach the bridge or a runtime worker.
  try {
    auto args = decode_arguments(spec.name, call.args, spec.args);
    if (!args) {
      call.reply.error(args.error().message());
      return;
    }
    for (const std::string& state : spec.states) {
      // Only the name is checked; the type is left to the assert in `CommandContext::state`.
      if (!app->state().contains(state)) {
        call.reply.error("state not managed for field `" + state + "` on command `" + spec.name + "`");
        return;
      }
    }
    // The context keeps a reference to `call.args`, so it must not outlive `call`.
    CommandContext context(app, std::move(*args), call.args);
    auto result = spec.body(context);
    if (!result) {
      // An error is sent even after `leave_unanswered`; that flag holds back only a successful
      // reply.
      call.reply.error(result.error().message());
    } else if (!context.unanswered()) {
      call.reply.ok(std::move(*result));
    }
  } catch (const std::exception& e) {
    call.reply.error(std::string("command ") + spec.name + " failed: " + e.what());
  } catch (...) {
    call.reply.error("command " + spec.name + " failed");
  }
}

bool Dispatcher::handle(const std::shared_ptr<desktop::AppHandle>& app, const desktop::Call& call) const {
  const CommandSpec* spec = find(call.command);
  if (spec == nullptr) return false;
  if (spec->mode == CommandMode::Sync) {
    run_command(*spec, app, call);
  } else {
    // The handle and the call are captured by copy because the task may run after this function
    // has returned.
    app->runtime().post([spec, app, call] { run_command(*spec, app, call); });
  }
  return true;
}

}  // namespace orvena::app
