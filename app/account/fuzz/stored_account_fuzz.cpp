// libFuzzer target: any bytes as account.json. An account that reads has a
// token that can go into a header as it is, and writes back as text that
// reads again to the same account; and any token and address of valid UTF-8
// (the input split at its first NUL) write as a file that reads back to
// them exactly when the token is valid.
// Seeds: app/account/fuzz/corpus/stored_account.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/account/account_file.h"
#include "common/testing/fuzz_check.h"
#include "common/utf8.h"

namespace {

using orvena::app::StoredAccount;

bool same(const StoredAccount& a, const StoredAccount& b) { return a.token == b.token && a.email == b.email; }

bool valid_utf8(std::string_view text) { return orvena::utf8_lossy(text) == text; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvena::app;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto account = parse_stored_account(text)) {
    ORVENA_FUZZ_CHECK(is_valid_token(account->token) && valid_utf8(account->email));
    const auto again = parse_stored_account(stored_account_json(*account));
    ORVENA_FUZZ_CHECK(again && same(*again, *account));
  }

  const std::size_t split = text.find('\0');
  if (split == std::string_view::npos) return 0;
  const StoredAccount written{std::string(text.substr(0, split)), std::string(text.substr(split + 1))};
  if (!valid_utf8(written.token) || !valid_utf8(written.email)) return 0;
  const auto read = parse_stored_account(stored_account_json(written));
  ORVENA_FUZZ_CHECK(read.has_value() == is_valid_token(written.token));
  ORVENA_FUZZ_CHECK(!read || same(*read, written));
  return 0;
}
