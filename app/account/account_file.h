// account.json in the configuration directory: the signed-in account
// ({"token":…,"email":…}, compact, no line end), present while signed in.
// The token is a secret: the file is owner-only (0600) from the moment it is
// created, since it is written to a temporary file created 0600, flushed to
// disk and renamed over the old one; a reader never sees a partial file.
//
//   std::optional<StoredAccount> stored = read_stored_account(config_dir);   // start-up
//   save_stored_account(config_dir, StoredAccount{token, email});              // sign-in
//   save_stored_account(config_dir, std::nullopt);                             // sign-out: deleted
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/account/account_state.h"

namespace orvena::app {

// An object whose "token" and "email" are both strings (in any order, other
// members ignored) with only JSON white space around it; anything else,
// a byte-order mark, a NUL byte, bytes that are not UTF-8 or nesting deeper
// than kMaxJsonDepth included, is none.
std::optional<StoredAccount> parse_stored_account(std::string_view text);

// The account in <config_dir>/account.json; none when the file is missing,
// unreadable or invalid. Logs nothing and never changes the file.
std::optional<StoredAccount> read_stored_account(const std::filesystem::path& config_dir);

// {"token":…,"email":…}
std::string stored_account_json(const StoredAccount& account);

// Writes account.json for an account (creating the directory first) or
// deletes it for none. Failures are never returned: a failed write is logged
// at WARN (orvena::account) with the system's error text, never the content.
void save_stored_account(const std::filesystem::path& config_dir, const std::optional<StoredAccount>& account);

}  // namespace orvena::app
