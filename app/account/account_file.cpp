#include "app/account/account_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/json.h"
#include "common/log.h"
#include "common/regular_file.h"

namespace orvena::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "orvena::account";
constexpr const char* kFileName = "account.json";

// Closes the descriptor when it goes.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The system's own words for a failure: the innermost error of the chain.
const std::string& innermost_message(const Error& error) {
  const Error* inner = &error;
  while (inner->cause() != nullptr) inner = inner->cause();
  return inner->message();
}

Error logged(std::string text) {
  ORVENA_WARN(kLogTarget, text);
  return Error(std::move(text));
}

// Owner-only, through the file itself: a symbolic link planted at the path
// is left alone, and so is whatever it points to.
void narrow_to_owner(const fs::path& path) {
  const OpenFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  struct stat status {};
  if (file.fd() < 0 || ::fstat(file.fd(), &status) != 0 || !S_ISREG(status.st_mode)) return;
  (void)::fchmod(file.fd(), 0600);
}

// Empties the regular file at `path` (never following a link); errno on failure.
int empty_file(const fs::path& path) {
  const OpenFile file(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (file.fd() < 0) return errno;
  struct stat status {};
  if (::fstat(file.fd(), &status) != 0) return errno;
  if (!S_ISREG(status.st_mode)) return EINVAL;
  if (::ftruncate(file.fd(), 0) != 0 || ::fsync(file.fd()) != 0) return errno;
  return 0;
}

Status write_account(const fs::path& path, const StoredAccount& account) {
  Status written = write_file_atomically(path.string(), stored_account_json(account), 0600);
  if (written) return {};
  // The file left in place holds an earlier account: owner-only too.
  narrow_to_owner(path);
  return logged(std::string("Écriture de ") + kFileName + " impossible : " + innermost_message(written.error()));
}

Status remove_account(const fs::path& path) {
  // Gone, or its folder never was: nothing holds an account.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return {};
  const int removal_error = errno;
  // A read-only folder keeps the file, but an empty one reads as no account.
  if (empty_file(path) == 0) {
    ORVENA_WARN(kLogTarget, std::string(kFileName) + " vidé, suppression impossible : " + std::strerror(removal_error));
    return {};
  }
  return logged(std::string("Suppression de ") + kFileName + " impossible : " + std::strerror(removal_error));
}

}  // namespace

bool is_valid_token(std::string_view token) {
  return !token.empty() && std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < '\x7F'; });
}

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
  if (!is_valid_token(token->get_ref<const std::string&>())) return std::nullopt;
  return StoredAccount{token->get<std::string>(), email->get<std::string>()};
}

std::optional<StoredAccount> read_stored_account(const fs::path& config_dir) {
  const auto text = read_regular_file(config_dir / kFileName);
  if (!text) {
    ORVENA_WARN(kLogTarget, std::string("Lecture de ") + kFileName + " impossible : " + innermost_message(text.error()));
    return std::nullopt;
  }
  if (!*text) return std::nullopt;  // signed out
  return parse_stored_account(**text);
}

std::string stored_account_json(const StoredAccount& account) {
  RecordJson json = RecordJson::object();
  json["token"] = account.token;
  json["email"] = account.email;
  return json.dump(-1, ' ', false, RecordJson::error_handler_t::replace);
}

Status save_stored_account(const fs::path& config_dir, const std::optional<StoredAccount>& account) {
  std::error_code ignored;
  fs::create_directories(config_dir, ignored);
  const fs::path path = config_dir / kFileName;
  return account ? write_account(path, *account) : remove_account(path);
}

}  // namespace orvena::app
