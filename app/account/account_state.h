// Managed state `account`: the signed-in account and the start of the
// running call. The setup hook creates it once; the account commands, the
// engine commands and the reports share it.
//
// Lock order: the shell's engine mutex before either lock here, and never
// both locks here at once.
//
//   std::optional<std::string> token;
//   { std::lock_guard lock(account.stored_mutex); if (account.stored) token = account.stored->token; }
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace orvena::app {

// The signed-in account as account.json keeps it. The token is a secret: it
// goes only into the Authorization header of the service's requests.
struct StoredAccount {
  std::string token;
  std::string email;
};

// The engine's counters just before a successful start and the monotonic time
// right after it; the call report of the next stop measures from here.
struct CallStart {
  std::uint64_t dropped_at_start = 0;
  std::uint64_t underruns_at_start = 0;
  std::chrono::steady_clock::time_point started_at;
};

struct AccountState {
  AccountState(std::filesystem::path config_dir, std::optional<StoredAccount> stored)
      : config_dir(std::move(config_dir)), stored(std::move(stored)) {}

  const std::filesystem::path config_dir;  // account.json lies here

  std::mutex stored_mutex;
  std::optional<StoredAccount> stored;  // none: signed out

  std::mutex call_start_mutex;
  std::optional<CallStart> call_start;
};

}  // namespace orvena::app
