#include "app/account/account.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "app/account/account_file.h"
#include "app/account/testing/fake_service.h"
#include "app/account/testing/unchangeable.h"
#include "common/log.h"

namespace orvena::app {
namespace {

namespace fs = std::filesystem;
using namespace app::testing;

constexpr const char* kOldAccount = R"({"token":"old-token","email":"old@example.com"})";

std::string host_line(const FakeService& fake) { return "Host: 127.0.0.1:" + std::to_string(fake.server->port()); }

std::optional<StoredAccount> stored_of(AccountState& account) {
  std::lock_guard lock(account.stored_mutex);
  return account.stored;
}

// The account module's log records, as "LEVEL message".
std::vector<std::string> account_records(const log::ScopedCapture& capture) {
  std::vector<std::string> records;
  for (const auto& entry : capture.sink().entries()) {
    if (entry.target == "orvena::account") records.push_back(std::string(log::level_name(entry.level)) + " " + entry.message);
  }
  return records;
}

// The text of a failed command, or "ok".
template <class T>
std::string outcome_text(const Expected<T>& result) {
  return result ? std::string("ok") : result.error().message();
}

// A command's answer to the page: its JSON, or its error text.
std::string answer_of(const Expected<AccountStatus>& result) {
  return result ? account_status_json(*result) : result.error().message();
}

constexpr const char* kSignedOutJson = R"({"logged_in":false,"email":null})";

// Each failed reply as the page reads it, for sign-in and registration (which
// then keep the account they had, file included) and for the invitation data.
TEST(AccountCommands, FailedRepliesBecomeThePagesText) {
  const std::string ok = "ok";
  const struct {
    const char* name;
    std::optional<ScriptedReply> reply;  // none: nothing listens
    std::string sign_in;
    std::string referral;
  } cases[] = {
      {"no server", std::nullopt, kServiceUnreachableText, kServiceUnreachableText},
      {"401 error text", ScriptedReply{.status = 401, .body = R"({"error":"Identifiants invalides"})"},
       "Identifiants invalides", "Identifiants invalides"},
      {"401 empty error text", ScriptedReply{.status = 401, .body = R"({"error":""})"}, "", ""},
      {"401 html", ScriptedReply{.status = 401, .body = "<html>Unauthorized</html>"}, kServerErrorText,
       kServerErrorText},
      {"500 error not a string", ScriptedReply{.status = 500, .body = R"({"error":42})"}, kServerErrorText,
       kServerErrorText},
      {"404 array", ScriptedReply{.status = 404, .body = R"(["error"])"}, kServerErrorText, kServerErrorText},
      {"400 error then text", ScriptedReply{.status = 400, .body = R"({"error":"x"} and more)"}, kServerErrorText,
       kServerErrorText},
      {"503 no body", ScriptedReply{.status = 503}, kServerErrorText, kServerErrorText},
      // A redirect that names nowhere to go is no success, whatever its body.
      {"302 without Location", ScriptedReply{.status = 302, .body = R"({"token":"t0k"})"}, kServerErrorText,
       kServerErrorText},
      {"300 without Location", ScriptedReply{.status = 300, .body = R"({"token":"t0k"})"}, kServerErrorText,
       kServerErrorText},
      {"200 not json", ScriptedReply{.status = 200, .body = R"({"token":"t)"}, kInvalidReplyText, kInvalidReplyText},
      {"200 json then text", ScriptedReply{.status = 200, .body = R"({"token":"abc"} trailing)"}, kInvalidReplyText,
       kInvalidReplyText},
      {"200 json, NUL, text", ScriptedReply{.status = 200, .body = std::string("{\"token\":\"abc\"}\0trailing", 24)},
       kInvalidReplyText, kInvalidReplyText},
      {"200 byte-order mark", ScriptedReply{.status = 200, .body = "\xEF\xBB\xBF{\"token\":\"abc\"}"},
       kInvalidReplyText, kInvalidReplyText},
      {"200 not utf-8", ScriptedReply{.status = 200, .body = "{\"token\":\"ab\xFF\"}"}, kInvalidReplyText,
       kInvalidReplyText},
      {"200 empty token", ScriptedReply{.status = 200, .body = R"({"token":""})"}, kInvalidReplyText, ok},
      {"200 numeric token", ScriptedReply{.status = 200, .body = R"({"token":7})"}, kInvalidReplyText, ok},
      {"200 no token", ScriptedReply{.status = 200, .body = R"({"profile":{"email":"a@b.c"}})"}, kInvalidReplyText,
       ok},
      {"200 array", ScriptedReply{.status = 200, .body = R"([{"token":"abc"}])"}, kInvalidReplyText, ok},
      // The token goes into a header line as it is: only visible ASCII.
      {"200 token with CR LF", ScriptedReply{.status = 200, .body = R"({"token":"t0k\r\nX-Forged: 1"})"},
       kInvalidReplyText, ok},
      {"200 token with LF", ScriptedReply{.status = 200, .body = R"({"token":"t0k\nX-Forged: 1"})"}, kInvalidReplyText,
       ok},
      {"200 token with NUL", ScriptedReply{.status = 200, .body = R"({"token":"t0k\u0000x"})"}, kInvalidReplyText, ok},
      {"200 token with a space", ScriptedReply{.status = 200, .body = R"({"token":"t0k x"})"}, kInvalidReplyText, ok},
      {"200 token with a tab", ScriptedReply{.status = 200, .body = R"({"token":"t0k\tx"})"}, kInvalidReplyText, ok},
      {"200 token with DEL", ScriptedReply{.status = 200, .body = R"({"token":"t0k\u007f"})"}, kInvalidReplyText, ok},
      {"200 token not ASCII", ScriptedReply{.status = 200, .body = R"({"token":"t0k\u00e9"})"}, kInvalidReplyText, ok},
      // No reply over 1 MiB is read.
      {"200 reply over 1 MiB",
       ScriptedReply{.status = 200, .body = R"({"token":"t0k"})" + std::string(kMaxServiceReplyBytes, ' ')},
       kServiceUnreachableText, kServiceUnreachableText},
      // Kept, the value would overflow the stack of the thread writing it for the page.
      {"200 nested 100 000 deep",
       ScriptedReply{.status = 200, .body = std::string(100'000, '[') + std::string(100'000, ']')}, kInvalidReplyText,
       kInvalidReplyText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake;
    RefusingOrigin refusing;
    if (c.reply) {
      for (const char* path : {"/api/login", "/api/register", "/api/referral"}) fake.server->on(path, *c.reply);
    } else {
      fake.service.base_url = refusing.origin();
    }
    for (const bool signed_in : {false, true}) {
      if (signed_in) {
        write_file(fake.account_file(), kOldAccount);
        fake.sign_in("old-token", "old@example.com");
      }
      const AccountStatus before = account_status_data(*fake.account);
      EXPECT_EQ(outcome_text(account_login(*fake.account, fake.service, "a@b.c", "pw")), c.sign_in);
      EXPECT_EQ(outcome_text(register_request(*fake.account, fake.service, "a@b.c", "pw", "CODE")), c.sign_in);
      EXPECT_EQ(account_status_data(*fake.account), before);
      EXPECT_EQ(read_file(fake.account_file()), signed_in ? std::optional<std::string>(kOldAccount) : std::nullopt);
    }
    EXPECT_EQ(outcome_text(fetch_referral(*fake.account, fake.service)), c.referral);
  }
}

// The reply's token is kept with the address at /profile/email when that is a
// string (even an empty one), else the typed address; the page sees the
// address only.
TEST(AccountCommands, SignInKeepsTheRepliesAccount) {
  const struct {
    const char* reply;
    const char* email;
  } cases[] = {
      {R"({"token":"t0k"})", "typed@example.com"},
      {R"({"token":"t0k","profile":{"email":"server@example.com"},"plan":"pro"})", "server@example.com"},
      {R"({"token":"t0k","profile":{"email":""}})", ""},
      {R"({"token":"t0k","profile":{"email":42}})", "typed@example.com"},
      {R"({"token":"t0k","profile":"server@example.com"})", "typed@example.com"},
      {R"({"token":"t0k","profile":{"email":"é\"q@example.com"}})", "é\"q@example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    FakeService fake;
    fake.server->on("/api/login", ScriptedReply{.status = 200, .body = c.reply});
    const auto status = account_login(*fake.account, fake.service, "typed@example.com", "pw");
    ASSERT_TRUE(status) << status.error().message();
    const std::string expected_status = RecordJson{{"logged_in", true}, {"email", c.email}}.dump();
    EXPECT_EQ(account_status_json(*status), expected_status);
    EXPECT_EQ(stored_of(*fake.account)->token, "t0k");
    EXPECT_EQ(stored_of(*fake.account)->email, c.email);
    EXPECT_EQ(read_file(fake.account_file()), RecordJson({{"token", "t0k"}, {"email", c.email}}).dump());
    EXPECT_EQ(file_mode(fake.account_file()), 0600);
    EXPECT_EQ(parse_stored_account(*read_file(fake.account_file()))->email, c.email);

    const auto requests = fake.server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/login");
    const std::string body = R"({"email":"typed@example.com","password":"pw"})";
    EXPECT_EQ(requests[0].body, body);
    EXPECT_EQ(header_lines(requests[0]),
              (std::vector<std::string>{host_line(fake), "Content-Type: application/json",
                                        "Content-Length: " + std::to_string(body.size())}));
  }
}

// "ref" is the referral without surrounding Unicode white space, null when
// nothing is left; e-mail and password go as typed.
TEST(AccountCommands, RegistrationSendsTheTrimmedReferral) {
  const struct {
    std::optional<std::string> referral;
    const char* ref;
  } cases[] = {
      {std::nullopt, "null"},
      {"", "null"},
      {"   \t\n", "null"},
      {"\xC2\xA0\xE3\x80\x80", "null"},                                  // no-break space, ideographic space
      {"  CODE42 \t", R"("CODE42")"},
      {"\xE2\x80\x83" "AB CD" "\xE2\x80\xA8", R"("AB CD")"},               // em space, line separator
      {"\xE2\x80\x8B" "CODE", "\"\xE2\x80\x8B" "CODE\""},                 // a zero-width space is not white space
  };
  FakeService fake;
  fake.server->on("/api/register", ScriptedReply{.status = 201, .body = R"({"token":"new"})"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    const auto status = register_request(*fake.account, fake.service, " a@b.c ", " pw ", c.referral);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, (AccountStatus{.logged_in = true, .email = " a@b.c "}));
    const auto request = fake.server->requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/register");
    EXPECT_EQ(request.body, std::string(R"({"email":" a@b.c ","password":" pw ","ref":)") + c.ref + "}");
    EXPECT_EQ(request.header("Authorization"), std::nullopt);
  }
}

// Sign-out asks the service with the token when there is one, waits for it
// whatever it answers, and always ends signed out without account.json.
TEST(AccountCommands, SignOutAlwaysEndsSignedOut) {
  const struct {
    const char* name;
    bool signed_in;
    std::optional<ScriptedReply> reply;  // none: nothing listens
    std::size_t requests;
  } cases[] = {
      {"accepted", true, ScriptedReply{.status = 204}, 1},
      {"refused", true, ScriptedReply{.status = 500, .body = "oops"}, 1},
      {"unreachable", true, std::nullopt, 0},
      {"already signed out, stale file", false, ScriptedReply{.status = 204}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake;
    RefusingOrigin refusing;
    if (c.reply) {
      fake.server->on("/api/logout", *c.reply);
    } else {
      fake.service.base_url = refusing.origin();
    }
    write_file(fake.account_file(), c.signed_in ? kOldAccount : "{not an account");
    if (c.signed_in) fake.sign_in("old-token", "old@example.com");

    EXPECT_EQ(answer_of(account_logout(*fake.account, fake.service)), kSignedOutJson);
    EXPECT_EQ(account_status_json(account_status_data(*fake.account)), kSignedOutJson);
    EXPECT_FALSE(fs::exists(fake.account_file()));
    const auto requests = fake.server->requests();
    ASSERT_EQ(requests.size(), c.requests);
    if (c.requests == 1) {
      EXPECT_EQ(requests[0].method, "POST");
      EXPECT_EQ(requests[0].target, "/api/logout");
      EXPECT_EQ(requests[0].body, "");
      EXPECT_EQ(header_lines(requests[0]),
                (std::vector<std::string>{host_line(fake), "Authorization: Bearer old-token", "Content-Length: 0"}));
    }
  }
}

TEST(AccountCommands, ReferralNeedsTheTokenAndReturnsTheServicesJson) {
  FakeService fake;
  const auto refused = fetch_referral(*fake.account, fake.service);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kSignInToInviteText);
  EXPECT_TRUE(fake.server->requests().empty());

  fake.sign_in("t0k");
  const std::string at_the_cap = R"({"code":"ABC"})" + std::string(kMaxServiceReplyBytes - 14, ' ');
  for (const std::string& body : {std::string(R"({"link":"https://orvena.app/r/ABC","code":"ABC","referred":3})"),
                                  std::string(R"([1,"two",null])"), std::string(" {\"z\":{\"b\":1,\"a\":[true]}}\n"),
                                  at_the_cap}) {
    SCOPED_TRACE(body.substr(0, 60));
    fake.server->on("/api/referral", ScriptedReply{.status = 200, .body = body});
    const auto referral = fetch_referral(*fake.account, fake.service);
    ASSERT_TRUE(referral) << referral.error().message();
    EXPECT_EQ(compact_json(*referral), nlohmann::ordered_json::parse(body).dump());
    const auto request = fake.server->requests().back();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/api/referral");
    EXPECT_EQ(header_lines(request), (std::vector<std::string>{host_line(fake), "Authorization: Bearer t0k"}));
  }
}

// Redirects are followed over https only, five at most, and never carry the
// token on, to the same host or another.
TEST(AccountCommands, RedirectsNeverCarryTheToken) {
  const std::string referral = R"({"code":"ABC"})";
  const struct {
    const char* name;
    int status;
    const char* scheme;
    const char* host;
    int hops;
    std::string outcome;
  } cases[] = {
      {"same host", 302, "https", "127.0.0.1", 1, referral},
      {"another host", 307, "https", "localhost", 1, referral},
      {"five hops", 308, "https", "localhost", 5, referral},
      {"six hops", 302, "https", "127.0.0.1", 6, kServiceUnreachableText},
      {"to http", 301, "http", "127.0.0.1", 1, kServiceUnreachableText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake;
    fake.sign_in("t0k");
    const std::string port = std::to_string(fake.server->port());
    std::string from = "/api/referral";
    for (int hop = 1; hop <= c.hops; ++hop) {
      const std::string to = "/hop" + std::to_string(hop);
      const std::string location = std::string(c.scheme) + "://" + c.host + ":" + port + to;
      fake.server->on(from, ScriptedReply{.status = c.status, .headers = {{"Location", location}}});
      from = to;
    }
    fake.server->on(from, ScriptedReply{.status = 200, .body = referral});

    const auto result = fetch_referral(*fake.account, fake.service);
    EXPECT_EQ(result ? compact_json(*result) : result.error().message(), c.outcome);
    const auto requests = fake.server->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer t0k");
    for (std::size_t i = 1; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].header("Authorization"), std::nullopt) << requests[i].target;
    }
    const bool to_http = std::string(c.scheme) == "http";
    EXPECT_EQ(requests.size(), to_http ? 1u : static_cast<std::size_t>(std::min(c.hops, 5) + 1));
  }
}

// A redirect may send a sign-in or a registration on within the service's
// origin, never to another one: the password stays with the service.
TEST(AccountCommands, ThePasswordNeverLeavesTheServicesOrigin) {
  const struct {
    const char* name;
    int status;
    const char* host;
    std::string outcome;
  } cases[] = {
      {"307 to another host", 307, "localhost", kServiceUnreachableText},
      {"308 to another host", 308, "localhost", kServiceUnreachableText},
      {"308 within the origin", 308, "127.0.0.1", R"({"logged_in":true,"email":"a@b.c"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* path : {"/api/login", "/api/register"}) {
      FakeService fake;
      fake.server->on(path, ScriptedReply{.status = c.status, .headers = {{"Location", fake.server->url("/moved", c.host)}}});
      fake.server->on("/moved", ScriptedReply{.status = 200, .body = R"({"token":"elsewhere"})"});
      const auto status = std::string(path) == "/api/login"
                              ? account_login(*fake.account, fake.service, "a@b.c", "secret-pw")
                              : register_request(*fake.account, fake.service, "a@b.c", "secret-pw", std::nullopt);
      EXPECT_EQ(answer_of(status), c.outcome);
      for (const auto& request : fake.server->requests()) {
        EXPECT_EQ(request.header("Host"), host_line(fake).substr(6)) << request.target;
      }
    }
  }
}

// The total time-out covers the body: a reply that stops half-way fails the
// request as unreachable, and a sign-out still ends signed out.
TEST(AccountCommands, AStalledReplyEndsAtTheTotalTimeOut) {
  FakeService fake;
  fake.service.limits.total_timeout = std::chrono::milliseconds(300);
  const ScriptedReply stalled{.status = 200, .body = std::string(4000, ' '), .cut_after = 10, .stall = true};
  fake.server->on("/api/login", stalled);
  fake.server->on("/api/logout", stalled);
  EXPECT_EQ(outcome_text(account_login(*fake.account, fake.service, "a@b.c", "pw")), kServiceUnreachableText);
  fake.sign_in();
  EXPECT_EQ(answer_of(account_logout(*fake.account, fake.service)), kSignedOutJson);
  EXPECT_EQ(fake.server->requests().size(), 2u);
}

// account.json is owner-only from its creation, whatever the umask and
// whatever mode an older file had; it is replaced whole, with no temporary
// file left beside it.
TEST(AccountFile, OwnerOnlyOverAWiderOldFile) {
  FakeService fake;
  write_file(fake.account_file(), kOldAccount);
  ASSERT_EQ(::chmod(fake.account_file().c_str(), 0644), 0);
  const mode_t umask_before = ::umask(0);
  EXPECT_TRUE(save_stored_account(fake.config_dir(), StoredAccount{"t\"0k", "é@example.com"}));
  ::umask(umask_before);
  EXPECT_EQ(file_mode(fake.account_file()), 0600);
  EXPECT_EQ(read_file(fake.account_file()), R"({"token":"t\"0k","email":"é@example.com"})");
  EXPECT_EQ(std::distance(fs::directory_iterator(fake.config_dir()), fs::directory_iterator()), 1);
  const auto read_back = read_stored_account(fake.config_dir());
  ASSERT_TRUE(read_back);
  EXPECT_EQ(read_back->token, "t\"0k");

  // A missing configuration folder is created first.
  const fs::path fresh = fake.root() / "fresh" / "config";
  EXPECT_TRUE(save_stored_account(fresh, StoredAccount{"t0k", "a@b.c"}));
  EXPECT_EQ(file_mode(fresh / "account.json"), 0600);

  EXPECT_TRUE(save_stored_account(fresh, std::nullopt));
  EXPECT_FALSE(fs::exists(fresh / "account.json"));
  EXPECT_TRUE(save_stored_account(fresh, std::nullopt));  // nothing to delete
}

// A file that cannot be written fails the sign-in with the system's reason:
// the account held stays the one on disk (none, or the earlier one), and the
// log says why, with the file's name and nothing of the account.
TEST(AccountFile, AFailedWriteFailsTheSignIn) {
  FakeService fake;
  write_file(fake.root() / "blocker", "a file where a folder should be");
  fake.server->on("/api/login", ScriptedReply{.status = 200, .body = R"({"token":"t0k"})"});
  for (const bool signed_in : {false, true}) {
    SCOPED_TRACE(signed_in ? "signed in before" : "signed out before");
    AccountState account(fake.root() / "blocker" / "config", std::nullopt);
    if (signed_in) account.stored = StoredAccount{"old-token", "old@example.com"};
    const AccountStatus before = account_status_data(account);
    const log::ScopedCapture logs;
    EXPECT_EQ(answer_of(account_login(account, fake.service, "a@b.c", "pw")),
              "Écriture de account.json impossible : Not a directory");
    EXPECT_EQ(account_status_data(account), before);
    EXPECT_EQ(account_records(logs), std::vector<std::string>{"WARN Écriture de account.json impossible : Not a directory"});
  }
}

// Sign-out in a folder that keeps its files (read-only): the account is
// gone from memory all the same; the file is emptied, which reads as no
// account at the next start, and when even that fails the page is told that
// the account stays on disk. Either way the log says it.
TEST(AccountFile, SignOutInAReadOnlyFolder) {
  for (const bool file_writable : {true, false}) {
    SCOPED_TRACE(file_writable ? "file writable" : "file read-only too");
    FakeService fake;
    write_file(fake.account_file(), kOldAccount);
    fake.sign_in("old-token", "old@example.com");
    fake.server->on("/api/logout", ScriptedReply{.status = 204});
    std::optional<Unchangeable> file;
    if (!file_writable) file.emplace(fake.account_file());
    const Unchangeable folder(fake.config_dir());
    if (!folder.held() || (file && !file->held())) GTEST_SKIP() << "cannot make a folder read-only here";
    const log::ScopedCapture logs;

    const std::string answer = answer_of(account_logout(*fake.account, fake.service));
    EXPECT_EQ(account_status_json(account_status_data(*fake.account)), kSignedOutJson);
    const auto records = account_records(logs);
    ASSERT_EQ(records.size(), 1u);
    if (file_writable) {
      EXPECT_EQ(answer, kSignedOutJson);
      EXPECT_EQ(read_file(fake.account_file()), "");
      EXPECT_EQ(read_stored_account(fake.config_dir()), std::nullopt);
      EXPECT_TRUE(records[0].starts_with("WARN account.json vidé, suppression impossible : ")) << records[0];
    } else {
      EXPECT_TRUE(answer.starts_with("Suppression de account.json impossible : ")) << answer;
      EXPECT_EQ(read_file(fake.account_file()), kOldAccount);
      EXPECT_EQ(records[0], "WARN " + answer);
    }
  }
}

// After a failed write the file in place is narrowed to owner-only, but
// never through a link planted there: neither the user's file nor folder it
// points to changes mode.
TEST(AccountFile, NarrowingNeverFollowsALink) {
  FakeService fake;
  const fs::path user_file = fake.root() / "notes.txt";
  const fs::path user_folder = fake.root() / "documents";
  write_file(user_file, "the user's own");
  fs::create_directories(user_folder);
  ASSERT_EQ(::chmod(user_file.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(user_folder.c_str(), 0755), 0);
  fs::create_directories(fake.config_dir());
  const struct {
    const char* name;
    std::optional<fs::path> link_to;  // none: an older account.json of its own
    int mode_after;                   // of what the path names, the link followed
  } cases[] = {
      {"link to a file", user_file, 0644},
      {"link to a folder", user_folder, 0755},
      {"an older account", std::nullopt, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(fake.account_file());
    if (c.link_to) {
      fs::create_symlink(*c.link_to, fake.account_file());
    } else {
      write_file(fake.account_file(), kOldAccount);
      ASSERT_EQ(::chmod(fake.account_file().c_str(), 0644), 0);
    }
    {
      const Unchangeable folder(fake.config_dir());
      if (!folder.held()) GTEST_SKIP() << "cannot make a folder read-only here";
      EXPECT_FALSE(save_stored_account(fake.config_dir(), StoredAccount{"t0k", "a@b.c"}));
    }
    EXPECT_EQ(file_mode(fake.account_file()), c.mode_after);
  }
}

// Whatever stands at account.json, start-up reads it without waiting and
// goes on: a folder, a FIFO or a link to either reads as no account, logged
// once; a missing file (or a link to nothing) is simply signed out.
TEST(AccountFile, AnUnreadableFileReadsAsNoAccount) {
  const struct {
    const char* name;
    void (*plant)(const fs::path& file, const fs::path& root);
    std::vector<std::string> records;
  } cases[] = {
      {"missing", [](const fs::path&, const fs::path&) {}, {}},
      {"a folder", [](const fs::path& file, const fs::path&) { fs::create_directories(file / "inside"); },
       {"WARN Lecture de account.json impossible : not a regular file"}},
      {"a FIFO", [](const fs::path& file, const fs::path&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       {"WARN Lecture de account.json impossible : not a regular file"}},
      {"a link to a FIFO",
       [](const fs::path& file, const fs::path& root) {
         ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
         fs::create_symlink(root / "fifo", file);
       },
       {"WARN Lecture de account.json impossible : not a regular file"}},
      {"a link to nothing", [](const fs::path& file, const fs::path& root) { fs::create_symlink(root / "gone", file); },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake;
    fs::create_directories(fake.config_dir());
    c.plant(fake.account_file(), fake.root());
    const log::ScopedCapture logs;
    EXPECT_EQ(read_stored_account(fake.config_dir()), std::nullopt);
    EXPECT_EQ(account_records(logs), c.records);
  }
}

// Only an account whose token could go into a header as it is reads back.
TEST(AccountFile, ReadsOnlyAnAccountWithAValidToken) {
  const struct {
    const char* text;
    bool reads;
  } cases[] = {
      {R"({"token":"A-z0~9._+/=","email":"a@b.c"})", true},
      {R"({"token":"t0k\r\nX-Forged: 1","email":"a@b.c"})", false},
      {R"({"token":"t0k x","email":"a@b.c"})", false},
      {R"({"token":"t0k\u0000","email":"a@b.c"})", false},
      {R"({"token":"t0k\u00e9","email":"a@b.c"})", false},
      {R"({"token":"","email":"a@b.c"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_stored_account(c.text).has_value(), c.reads);
  }
}

// Neither the password nor the token reaches a log line or an error text,
// whatever happens to the requests.
TEST(AccountSecrets, NeverLoggedNorShown) {
  const std::string password = "pässwörd-42";
  const std::string token = "t0k-secret";
  FakeService fake;
  RefusingOrigin refusing;
  const log::ScopedCapture logs;
  std::vector<std::string> texts;
  auto keep = [&](const auto& result) {
    texts.push_back(result ? std::string() : result.error().message());
  };

  fake.server->on("/api/login", ScriptedReply{.status = 200, .body = R"({"token":")" + token + "\"}"});
  keep(account_login(*fake.account, fake.service, "a@b.c", password));
  texts.push_back(account_status_json(account_status_data(*fake.account)));
  fake.server->on("/api/referral", ScriptedReply{.status = 500, .body = "<html>" + std::string(100, 'x')});
  keep(fetch_referral(*fake.account, fake.service));
  texts.push_back(answer_of(account_logout(*fake.account, fake.service)));
  fake.server->on("/api/register", ScriptedReply{.status = 200, .body = "not json"});
  keep(register_request(*fake.account, fake.service, "a@b.c", password, std::nullopt));
  fake.service.base_url = refusing.origin();
  keep(account_login(*fake.account, fake.service, "a@b.c", password));
  AccountState unwritable(fake.root() / "account.json-is-not-a-folder" / "x", std::nullopt);
  write_file(fake.root() / "account.json-is-not-a-folder", "");
  fake.service.base_url = fake.server->origin();
  keep(account_login(unwritable, fake.service, "a@b.c", password));

  for (const std::string& text : texts) {
    EXPECT_EQ(text.find(password), std::string::npos) << text;
    EXPECT_EQ(text.find(token), std::string::npos) << text;
  }
  const auto entries = logs.sink().entries();
  EXPECT_FALSE(entries.empty());  // the failed write
  for (const auto& entry : entries) {
    std::string line = entry.target + " " + entry.message;
    for (const auto& field : entry.fields) line += " " + field.name + "=" + field.value;
    EXPECT_EQ(line.find(password), std::string::npos) << line;
    EXPECT_EQ(line.find(token), std::string::npos) << line;
  }
}

// The program's service: an https origin without a trailing slash, its
// certificate checked against the system's authorities unless the build
// names a CA file.
TEST(WebService, ThisBuildsSettings) {
  const WebService service = release_web_service();
  EXPECT_EQ(service.base_url, service_base_url());
  EXPECT_TRUE(service.base_url.starts_with("https://"));
  EXPECT_FALSE(service.base_url.ends_with("/"));
  EXPECT_EQ(service.limits.connect_timeout, std::chrono::seconds(5));
  EXPECT_EQ(service.limits.total_timeout, std::chrono::seconds(15));
  EXPECT_EQ(service.limits.max_redirects, 5);
}

}  // namespace
}  // namespace orvena::app
