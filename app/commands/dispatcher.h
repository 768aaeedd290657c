// The command handler: the page's calls matched byte for byte against the
// command table, their arguments decoded and their managed states fetched
// before the body runs, the body run inline (sync, on the GTK thread) or as
// a task of the application's runtime (async), and the call answered exactly
// once with the body's JSON or error text.
//
//   Dispatcher dispatcher(command_table(hooks));
//   builder.invoke_handler([&](auto& app, const Call& call) { return dispatcher.handle(app, call); });
#pragma once

#include <cassert>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/arguments.h"
#include "common/error.h"
#include "platform/desktop/app_handle.h"
#include "platform/desktop/command.h"

namespace orvena::app {

enum class CommandMode { Sync, Async };

// What a body gets: the application handle, the decoded arguments and the
// managed states it declared (fetched already, so `state` cannot miss).
class CommandContext {
 public:
  CommandContext(std::shared_ptr<desktop::AppHandle> app, Arguments args, const Json& raw_args)
      : app_(std::move(app)), args_(std::move(args)), raw_args_(raw_args) {}

  desktop::AppHandle& app() const { return *app_; }
  const std::shared_ptr<desktop::AppHandle>& app_ptr() const { return app_; }
  const Arguments& args() const { return args_; }
  // The argument object as the page sent it (already checked against the
  // declared arguments).
  const Json& raw_args() const { return raw_args_; }
  template <class T>
  std::shared_ptr<T> state(std::string_view name) const {
    auto value = app_->state().get<T>(name);
    assert(value && "command state not declared or of another type");
    return value;
  }
  // The call must not be answered: the application is restarting.
  void leave_unanswered() { unanswered_ = true; }
  bool unanswered() const { return unanswered_; }

 private:
  std::shared_ptr<desktop::AppHandle> app_;
  Arguments args_;
  const Json& raw_args_;
  bool unanswered_ = false;
};

// The result as JSON text, or the error text the page shows.
using CommandBody = std::function<Expected<std::string>(CommandContext& context)>;

struct CommandSpec {
  std::string name;
  CommandMode mode = CommandMode::Sync;
  std::vector<ArgSpec> args;
  std::vector<std::string> states;  // managed-state names, e.g. "state", "account"
  CommandBody body;
};

class Dispatcher {
 public:
  explicit Dispatcher(std::vector<CommandSpec> commands);

  // False, and the call left unanswered, for a name not in the table. Async
  // calls keep a pointer to their entry: the dispatcher outlives them (the
  // program keeps one for the whole process).
  bool handle(const std::shared_ptr<desktop::AppHandle>& app, const desktop::Call& call) const;

  const CommandSpec* find(std::string_view name) const;
  const std::vector<CommandSpec>& commands() const { return commands_; }

 private:
  std::vector<CommandSpec> commands_;
};

// Runs one call of `spec` to its answer on the calling thread.
void run_command(const CommandSpec& spec, const std::shared_ptr<desktop::AppHandle>& app, const desktop::Call& call);

}  // namespace orvena::app
