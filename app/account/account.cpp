/*
 * Carries sign-in, registration, sign-out and the referral lookup from a command's arguments to a
 * service request and back to a result or an error text. Login and registration differ only in
 * path and body: both hand the outcome to `signed_in_from`, which checks the reply, saves the
 * account and reads the status back. Requests work on a copy of the token, so `stored_mutex` is
 * free while the network is awaited. The functions that lock that mutex must be called without it,
 * since it is not recursive.
 */
#include "app/account/account.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <variant>

#include "app/account/account_file.h"
#include "common/utf8.h"

namespace orvena::app {
namespace {

// The Unicode White_Space characters.
bool is_white_space(long code_point) {
  // The range ends at 0x200A, so the zero-width space 0x200B counts as text and survives trimming.
  return (code_point >= 0x09 && code_point <= 0x0D) || code_point == 0x20 || code_point == 0x85 ||
         code_point == 0xA0 || code_point == 0x1680 || (code_point >= 0x2000 && code_point <= 0x200A) ||
         code_point == 0x2028 || code_point == 0x2029 || code_point == 0x202F || code_point == 0x205F ||
         code_point == 0x3000;
}

// The value at /profile/email, if there is one.
const Json* profile_email(const Json& reply) {
  const auto profile = reply.find("profile");
  if (profile == reply.end() || !profile->is_object()) return nullptr;
  const auto email = profile->find("email");
  // The pointer leads into `reply`, so it must not outlive it.
  return email == profile->end() ? nullptr : &*email;
}

// Sign-in and registration after the request: the reply's account kept, or
// the page's text.
Expected<AccountStatus> signed_in_from(AccountState& account, const http::Outcome& outcome,
                                       const std::string& typed_email) {
  if (!succeeded(outcome)) return Error(account_error_text(outcome));
  const auto reply = parse_reply<Json>(std::get<http::Response>(outcome).body);
  if (!reply) return Error(kInvalidReplyText);
  if (Status stored = store_login(account, *reply, typed_email); !stored) return std::move(stored).error();
  return account_status_data(account);
}

}  // namespace

std::string account_status_json(const AccountStatus& status) {
  RecordJson json = RecordJson::object();
  json["logged_in"] = status.logged_in;
  json["email"] = status.email ? RecordJson(*status.email) : RecordJson(nullptr);
  return compact_json(json);
}

std::optional<std::string> account_token(AccountState& account) {
  std::lock_guard lock(account.stored_mutex);
  if (!account.stored) return std::nullopt;
  return account.stored->token;
}

AccountStatus account_status_data(AccountState& account) {
  // The lock covers only the copy. The e-mail is then moved out of this local, which leaves the
  // shared account whole.
  std::optional<StoredAccount> stored;
  {
    std::lock_guard lock(account.stored_mutex);
    stored = account.stored;
  }
  if (!stored) return {};
  return {.logged_in = true, .email = std::move(stored->email)};
}

std::string account_error_text(const http::Outcome& outcome) {
  const auto* response = std::get_if<http::Response>(&outcome);
  if (response == nullptr) return kServiceUnreachableText;
  const auto reply = parse_reply<Json>(response->body);
  if (reply && reply->is_object()) {
    const auto error = reply->find("error");
    // An empty "error" string is returned as it is: {"error":""} gives an empty text, not the
    // fallback.
    if (error != reply->end() && error->is_string()) return error->get<std::string>();
  }
  return kServerErrorText;
}

Expected<StoredAccount> signed_in_account(const Json& reply, const std::string& typed_email) {
  if (!reply.is_object()) return Error(kInvalidReplyText);
  // The string test has to come before `get_ref`, which throws on a value of another type.
  const auto token = reply.find("token");
  // The token goes into a header line of later requests as it is.
  if (token == reply.end() || !token->is_string() || !is_valid_token(token->get_ref<const std::string&>())) {
    return Error(kInvalidReplyText);
  }
  // Only a missing or non-string address falls back to the typed one; an empty string from the
  // service is kept.
  const Json* email = profile_email(reply);
  return StoredAccount{token->get<std::string>(),
                       email != nullptr && email->is_string() ? email->get<std::string>() : typed_email};
}

Status store_login(AccountState& account, const Json& reply, const std::string& typed_email) {
  // The reply is checked before anything is written, so a bad one leaves both file and memory as
  // they were.
  auto signed_in = signed_in_account(reply, typed_email);
  if (!signed_in) return std::move(signed_in).error();
  // The file first, outside the lock; then the memory, only when the file
  // holds the new account (else the old one would be back at the next start).
  if (Status saved = save_stored_account(account.config_dir, *signed_in); !saved) return saved;
  std::lock_guard lock(account.stored_mutex);
  // This empties `signed_in`, so it has to follow the save that reads it.
  account.stored = std::move(*signed_in);
  return {};
}

Status clear_account(AccountState& account) {
  std::lock_guard lock(account.stored_mutex);
  // Memory goes first, the reverse of `store_login`: a failed removal below still leaves the user
  // signed out here. The lock stays held through the file work, so readers wait for it.
  account.stored.reset();
  return save_stored_account(account.config_dir, std::nullopt);
}

Expected<AccountStatus> account_login(AccountState& account, const WebService& service, const std::string& email,
                                      const std::string& password) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["email"] = email;
  body["password"] = password;
  const http::Outcome outcome = call_service(service, "POST", "/api/login", std::nullopt, compact_json(body));
  return signed_in_from(account, outcome, email);
}

Expected<AccountStatus> register_request(AccountState& account, const WebService& service, const std::string& email,
                                         const std::string& password, const std::optional<std::string>& referral) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["email"] = email;
  body["password"] = password;
  // Set up front so that the member is always sent: "  CODE42 \t" replaces it with "CODE42", while
  // blanks alone leave null.
  body["ref"] = nullptr;
  if (referral) {
    if (std::string ref = trim_unicode_white_space(*referral); !ref.empty()) body["ref"] = std::move(ref);
  }
  const http::Outcome outcome = call_service(service, "POST", "/api/register", std::nullopt, compact_json(body));
  return signed_in_from(account, outcome, email);
}

Expected<AccountStatus> account_logout(AccountState& account, const WebService& service) {
  // The token must be read before `clear_account` drops it.
  if (const auto token = account_token(account)) {
    (void)call_service(service, "POST", "/api/logout", token, std::nullopt);
  }
  if (Status cleared = clear_account(account); !cleared) return std::move(cleared).error();
  return account_status_data(account);
}

Expected<nlohmann::ordered_json> fetch_referral(AccountState& account, const WebService& service) {
  const auto token = account_token(account);
  if (!token) return Error(kSignInToInviteText);
  const http::Outcome outcome = call_service(service, "GET", "/api/referral", token, std::nullopt);
  if (!succeeded(outcome)) return Error(account_error_text(outcome));
  // The ordered type keeps the service's member order, so {"z":1,"a":2} is not sorted by key.
  auto reply = parse_reply<nlohmann::ordered_json>(std::get<http::Response>(outcome).body);
  if (!reply) return Error(kInvalidReplyText);
  return std::move(*reply);
}

std::string trim_unicode_white_space(const std::string& text) {
  // Starting values that cross, so text with no visible character ends with `begin` >= `end`.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t position = 0; position < text.size();) {
    // Whole sequences are stepped over, so the three bytes of U+3000 are judged as one character.
    // The loop ends only if each length is at least 1.
    const Utf8Sequence sequence = decode_utf8(text, position);
    if (!is_white_space(sequence.code_point)) {
      // `begin` stays at the first kept character while `end` moves past the latest, so inner
      // spaces remain. For "  CODE42 \t" they finish at 2 and 8, and six bytes from offset 2 are
      // returned.
      begin = std::min(begin, position);
      end = position + sequence.length;
    }
    position += sequence.length;
  }
  if (begin >= end) return {};
  return text.substr(begin, end - begin);
}

}  // namespace orvena::app
