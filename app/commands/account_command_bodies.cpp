/*
 * Adapts command calls to the account and Voice Lock functions and turns their results into JSON
 * text or an error. Bodies that need a web service or model source are made by factories, which
 * store it in the returned closure; the others are plain functions. Managed state is looked up
 * from the context on each call, not when the body is built.
 */
#include "app/commands/account_command_bodies.h"

#include "app/account/account.h"
#include "app/account/voice_lock_commands.h"
#include "app/commands/desktop_shell.h"
#include "app/commands/engine_wrapper.h"

namespace orvena::app {
namespace {

// Callers dereference the returned pointer inside a larger expression; the temporary shared_ptr
// lasts until that expression ends, so the state stays alive throughout the call.
std::shared_ptr<AccountState> account_state(CommandContext& context) {
  return context.state<AccountState>(kAccountState);
}

// Shared ending for login, registration and logout: an error passes through as it is, and a status
// becomes the same JSON that account_status_body returns.
Expected<std::string> status_or_error(Expected<AccountStatus> status) {
  if (!status) return std::move(status).error();
  return account_status_json(*status);
}

}  // namespace

Expected<std::string> account_status_body(CommandContext& context) {
  return account_status_json(account_status_data(*account_state(context)));
}

CommandBody account_login_body(WebService service) {
  // The closure is not mutable, so its captured service is const and stays the same however often
  // the command runs.
  return [service = std::move(service)](CommandContext& context) -> Expected<std::string> {
    const Arguments& args = context.args();
    return status_or_error(
        account_login(*account_state(context), service, args.string("email"), args.string("password")));
  };
}

CommandBody account_register_body(WebService service) {
  return [service = std::move(service)](CommandContext& context) -> Expected<std::string> {
    const Arguments& args = context.args();
    return status_or_error(register_request(*account_state(context), service, args.string("email"),
                                            args.string("password"), args.optional_string("referral")));
  };
}

CommandBody account_logout_body(WebService service) {
  return [service = std::move(service)](CommandContext& context) -> Expected<std::string> {
    return status_or_error(account_logout(*account_state(context), service));
  };
}

CommandBody account_referral_body(WebService service) {
  return [service = std::move(service)](CommandContext& context) -> Expected<std::string> {
    // The result is not an AccountStatus, so the error is passed on here instead of through
    // status_or_error.
    auto referral = fetch_referral(*account_state(context), service);
    if (!referral) return std::move(referral).error();
    return compact_json(*referral);
  };
}

CommandBody voicelock_status_body(SpeakerModelSource source) {
  return [source = std::move(source)](CommandContext& context) -> Expected<std::string> {
    return compact_json(to_json(voicelock_status(*context.state<EngineWrapper>(kEngineState), source)));
  };
}

Expected<std::string> voicelock_set_enabled_body(CommandContext& context) {
  if (Status set = voicelock_set_enabled(*context.state<EngineWrapper>(kEngineState), context.args().boolean("enabled"));
      !set) {
    return std::move(set).error();
  }
  // Success carries no data, so the answer is the JSON text null.
  return std::string("null");
}

CommandBody voicelock_download_model_body(SpeakerModelSource source) {
  return [source = std::move(source)](CommandContext& context) -> Expected<std::string> {
    if (Status ready =
            voicelock_download_model(*context.state<EngineWrapper>(kEngineState), context.app().data_dir(), source);
        !ready) {
      return std::move(ready).error();
    }
    return std::string("null");
  };
}

}  // namespace orvena::app
