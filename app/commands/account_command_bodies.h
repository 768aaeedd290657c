// The bodies of the account and Voice Lock commands over the running
// application: each takes its managed states and arguments from the call,
// runs the account module's function (account.h, voice_lock_commands.h) and
// writes its answer. The web service's settings are bound when the table is
// built.
//
//   {"account_status", Sync, {}, {kAccount}, account_status_body},
//   {"account_login", Async, {...}, {kAccount}, account_login_body(service)},
#pragma once

#include <string>

#include "app/account/speaker_model.h"
#include "app/account/web_service.h"
#include "app/commands/dispatcher.h"
#include "common/error.h"

namespace orvena::app {

Expected<std::string> account_status_body(CommandContext& context);
CommandBody account_login_body(WebService service);
CommandBody account_register_body(WebService service);
CommandBody account_logout_body(WebService service);
CommandBody account_referral_body(WebService service);

CommandBody voicelock_status_body(SpeakerModelSource source);
Expected<std::string> voicelock_set_enabled_body(CommandContext& context);
CommandBody voicelock_download_model_body(SpeakerModelSource source);

}  // namespace orvena::app
