// account.json in the configuration directory: the signed-in account
// ({"token":…,"email":…}, compact, no line end), present while signed in.
// The token is a secret: the file is owner-only (0600) from the moment it is
// created, since it is written to a temporary file created 0600, flushed to
// disk and renamed over the old one; a reader never sees a partial file.
//
//   std::optional<StoredAccount> stored = read_stored_account(config_dir);            // start-up
//   Status saved = save_stored_account(config_dir, StoredAccount{token, email});       // sign-in
//   Status removed = save_stored_account(config_dir, std::nullopt);                    // sign-out
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/account/account_state.h"
#include "common/error.h"

namespace orvena::app {

// A token that can go into the `Authorization` header as it is: one or more
// visible ASCII characters (no space, no control character, nothing above
// 0x7E), so that it can never end the header or add another.
bool is_valid_token(std::string_view token);

// An object whose "token" (a valid token) and "email" are both strings (in
// any order, other members ignored) with only JSON white space around it;
// anything else, a byte-order mark, a NUL byte, bytes that are not UTF-8 or
// nesting deeper than kMaxJsonDepth included, is none.
std::optional<StoredAccount> parse_stored_account(std::string_view text);

// The account in <config_dir>/account.json; none when the file is missing,
// unreadable, not a regular file or invalid. A file that is there but cannot
// be read (a folder, a FIFO, no permission) is logged at WARN
// (orvena::account); nothing ever waits on it, and the file is never changed.
std::optional<StoredAccount> read_stored_account(const std::filesystem::path& config_dir);

// {"token":…,"email":…}
std::string stored_account_json(const StoredAccount& account);

// Writes account.json for an account (creating the directory first) or
// removes it for none. A file that cannot be removed (a read-only folder) is
// emptied instead, which reads as no account. The error, "Écriture de
// account.json impossible : …" or "Suppression de account.json
// impossible : …" with the system's reason, means the file still holds an
// account: an earlier one after a failed write (narrowed to owner-only), the
// old one after a failed removal. Failures are logged at WARN
// (orvena::account) with that text, never the content.
Status save_stored_account(const std::filesystem::path& config_dir, const std::optional<StoredAccount>& account);

}  // namespace orvena::app
