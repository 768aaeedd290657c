// The user's account on the web service: sign-in, registration, sign-out and
// the invitation data, over the managed `AccountState` and account.json.
//
// The password exists only in the request body: it is never stored, logged
// or put into an error text. The token goes only into the `Authorization`
// header of the service's requests and into account.json; the page sees the
// e-mail address alone. A sign-in writes the file first and the memory
// second, and fails when the file cannot be written; a sign-out always ends
// signed out in memory, whether or not the service answers, and fails only
// when account.json keeps the account. No request runs while an account lock
// is held.
//
//   auto status = account_login(account, service, "a@b.c", password);
//   if (!status) show(status.error().message());   // the reply's "error", or a fixed French text
//   std::string answer = account_status_json(account_status_data(account));   // {"logged_in":true,"email":"a@b.c"}
#pragma once

#include <optional>
#include <string>

#include "app/account/account_state.h"
#include "app/account/web_service.h"
#include "common/error.h"
#include "common/json.h"

namespace orvena::app {

inline constexpr const char* kServiceUnreachableText = "Serveur ORVENA injoignable. Vérifiez votre connexion.";
inline constexpr const char* kServerErrorText = "erreur serveur";
inline constexpr const char* kInvalidReplyText = "réponse serveur invalide";
inline constexpr const char* kSignInToInviteText = "connectez-vous pour inviter un ami";

struct AccountStatus {
  bool logged_in = false;
  std::optional<std::string> email;  // none while signed out

  bool operator==(const AccountStatus&) const = default;
};

// {"logged_in":…,"email":… or null}
std::string account_status_json(const AccountStatus& status);

// A copy of the stored token, taken under the account's lock.
std::optional<std::string> account_token(AccountState& account);
AccountStatus account_status_data(AccountState& account);

// The page's text for a request that did not succeed: the service
// unreachable, the string "error" member of an error reply, else "erreur serveur".
std::string account_error_text(const http::Outcome& outcome);

// The account that a sign-in or registration reply names: its string
// "token", when it is a valid token (account_file.h), and the string at
// /profile/email, else the typed address. Anything else is "réponse serveur
// invalide".
Expected<StoredAccount> signed_in_account(const Json& reply, const std::string& typed_email);

// Keeps the account of `signed_in_account` (account.json, then the memory);
// a reply that names none, or a file that cannot be written, changes nothing
// held (the error is the page's text).
Status store_login(AccountState& account, const Json& reply, const std::string& typed_email);

// Signs out locally: nothing held, then account.json removed (or emptied).
// The error says that the file still holds the account.
Status clear_account(AccountState& account);

// "account_login": POST /api/login {email, password}, as typed.
Expected<AccountStatus> account_login(AccountState& account, const WebService& service, const std::string& email,
                                      const std::string& password);

// "account_register": POST /api/register {email, password, ref}; `ref` is the
// referral without surrounding white space, null when that leaves nothing.
Expected<AccountStatus> register_request(AccountState& account, const WebService& service, const std::string& email,
                                         const std::string& password, const std::optional<std::string>& referral);

// "account_logout": POST /api/logout with the token when signed in (waited
// for, its outcome ignored), then signed out locally. Fails only with the
// error of `clear_account`, signed out in memory all the same.
Expected<AccountStatus> account_logout(AccountState& account, const WebService& service);

// "account_referral": GET /api/referral with the token; the service's JSON
// as it came (members in their order). Signed out: no request.
Expected<nlohmann::ordered_json> fetch_referral(AccountState& account, const WebService& service);

// `text` without leading and trailing Unicode white space.
std::string trim_unicode_white_space(const std::string& text);

}  // namespace orvena::app
