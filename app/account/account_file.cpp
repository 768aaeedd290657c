#include "app/account/account_file.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "common/json.h"
#include "common/log.h"

namespace orvena::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "orvena::account";
constexpr const char* kFileName = "account.json";

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) return std::nullopt;
  return text;
}

// The system's own words for a failure: the innermost error of the chain.
const std::string& innermost_message(const Error& error) {
  const Error* inner = &error;
  while (inner->cause() != nullptr) inner = inner->cause();
  return inner->message();
}

}  // namespace

std::optional<StoredAccount> parse_stored_account(std::string_view text) {
  // The JSON reader would skip a byte-order mark; only white space may
  // surround the object.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  const Json account = parse_json_value(text);
  if (!account.is_object()) return std::nullopt;
  const auto token = account.find("token");
  const auto email = account.find("email");
  if (token == account.end() || !token->is_string() || email == account.end() || !email->is_string()) {
    return std::nullopt;
  }
  return StoredAccount{token->get<std::string>(), email->get<std::string>()};
}

std::optional<StoredAccount> read_stored_account(const fs::path& config_dir) {
  const auto text = read_text(config_dir / kFileName);
  if (!text) return std::nullopt;
  return parse_stored_account(*text);
}

std::string stored_account_json(const StoredAccount& account) {
  RecordJson json = RecordJson::object();
  json["token"] = account.token;
  json["email"] = account.email;
  return json.dump(-1, ' ', false, RecordJson::error_handler_t::replace);
}

void save_stored_account(const fs::path& config_dir, const std::optional<StoredAccount>& account) {
  std::error_code ignored;
  fs::create_directories(config_dir, ignored);
  const fs::path path = config_dir / kFileName;
  if (!account) {
    fs::remove(path, ignored);
    return;
  }
  if (Status written = write_file_atomically(path.string(), stored_account_json(*account), 0600); !written) {
    ORVENA_WARN(kLogTarget, std::string("Écriture de ") + kFileName + " impossible : " +
                                innermost_message(written.error()));
    // The file left in place holds an earlier account: owner-only too.
    (void)::chmod(path.c_str(), 0600);
  }
}

}  // namespace orvena::app
