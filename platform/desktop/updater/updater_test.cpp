/*
 * Runs the updater against a local HTTPS server and a small program file in a temporary folder.
 * The fixture supplies valid settings, a fresh signing key and helpers that build feeds and check
 * the folder; each test then changes one part. Table-driven tests cover the feed check, the
 * settings and the installation. Failed installations must leave the old program as the folder's
 * sole entry, so the cases that do install stand last in their tables.
 */
#include "platform/desktop/updater/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/json.h"
#include "common/testing/files.h"

#include "platform/desktop/updater/testing/test_signing_key.h"
#include "platform/http/testing/test_https_server.h"

namespace orvena::desktop::updater {
namespace {

using http::testing::ScriptedReply;
using http::testing::TestHttpsServer;
using testing::TestSigningKey;
using ::testing::HasSubstr;
using orvena::testing::read_file;
using orvena::testing::TemporaryFolder;

// Every test gets its own server, key, folder and settings, so a program replaced in one test does
// not affect another.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = TestHttpsServer::start();
    ASSERT_TRUE(started) << started.error().chain();
    server = std::move(*started);
    program = folder / "orvena";
    std::ofstream(program, std::ios::binary) << kOldProgram;
    // A stream normally creates a file without execute bits, so a replacement that forgot to carry
    // the mode over would not end up with 0750.
    std::filesystem::permissions(program, std::filesystem::perms(0750));
    // The target, architecture and limits keep their defaults. `ca_file` is what lets the client
    // accept the test server's certificate, since certificate checks stay on.
    settings = {.endpoints = {server->url("/update/{{target}}/{{arch}}/{{current_version}}")},
                .public_key = key.public_key_setting(),
                .current_version = "0.3.4",
                .program = program,
                .http = {.ca_file = server->ca_file()}};
  }

  // Built anew from `settings` on each call, so a test has to change the settings before calling
  // it. The check is an EXPECT because ASSERT macros need a function returning void.
  Updater updater() {
    auto created = Updater::create(settings);
    EXPECT_TRUE(created) << created.error().chain();
    return std::move(*created);
  }

  std::string feed(std::string_view version, std::string_view signature, std::string_view notes = "") const {
    Json json = {{"version", version}, {"pub_date", "2025-05-01T00:00:00Z"}};
    // Empty notes leave the key out altogether, which is how the cases without notes come to
    // expect an absent `body`.
    if (!notes.empty()) json["notes"] = notes;
    json["platforms"]["linux-" + build_architecture()] = {{"url", server->url("/package")}, {"signature", signature}};
    return json.dump();
  }

  // The program is untouched and nothing else was left in its folder.
  void expect_program_untouched() {
    EXPECT_EQ(read_file(program), kOldProgram);
    // One entry means the program itself: a temporary file left by a failed update would make it
    // two.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
  }

  static constexpr std::string_view kOldProgram = "old program 0.3.4";
  // What the endpoint template in `settings` becomes once filled, for example
  // "/update/linux/x86_64/0.3.4". It has to follow that template and the running version if either
  // changes.
  const std::string feed_path = "/update/linux/" + build_architecture() + "/0.3.4";
  std::unique_ptr<TestHttpsServer> server;
  TestSigningKey key = TestSigningKey::generate();
  TemporaryFolder temporary;
  // Initialised from `temporary`, so it must stay declared after it: members are initialised in
  // order of declaration.
  const std::filesystem::path folder = temporary.path();
  std::filesystem::path program;
  UpdaterSettings settings;
};

TEST_F(UpdaterTest, CheckAsksTheFilledEndpointAndOffersOnlyNewerReleases) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::optional<std::string> version;  // of the update offered
    std::optional<std::string> body;
    // When set, the check itself must fail; when null, `version` tells whether an update or none
    // is expected.
    const char* error = nullptr;
  };
  // The running version is 0.3.4. 0.3.5 and 0.4.0 rank above it, while 0.3.4 is equal and 0.3.3
  // lower. 0.3.4-rc.1 is lower too, because semantic versioning ranks a pre-release below its
  // release. The last three cases are answers that cannot be used, which must be errors and not
  // "no update".
  const std::vector<Case> cases = {
      {"no update", {.status = 204}, std::nullopt, std::nullopt},
      {"newer with notes", {.status = 200, .body = feed("0.3.5", "sig", "Corrections")}, "0.3.5", "Corrections"},
      {"newer without notes", {.status = 200, .body = feed("0.4.0", "sig")}, "0.4.0", std::nullopt},
      {"same version", {.status = 200, .body = feed("0.3.4", "sig")}, std::nullopt, std::nullopt},
      {"older version", {.status = 200, .body = feed("0.3.3", "sig")}, std::nullopt, std::nullopt},
      {"pre-release of the running version", {.status = 200, .body = feed("0.3.4-rc.1", "sig")}, std::nullopt,
       std::nullopt},
      {"feed not found", {.status = 404, .body = "nope"}, std::nullopt, std::nullopt,
       "The update feed answered with status: 404 Not Found"},
      {"feed not JSON", {.status = 200, .body = "<html>"}, std::nullopt, std::nullopt, "Invalid update feed"},
      {"version not semantic", {.status = 200, .body = feed("latest", "sig")}, std::nullopt, std::nullopt,
       "Invalid update feed: invalid version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->on(feed_path, c.reply);
    auto checked = updater().check();
    if (c.error != nullptr) {
      ASSERT_FALSE(checked);
      EXPECT_THAT(checked.error().message(), HasSubstr(c.error));
      // A failed check holds no value, so the reads below must be skipped.
      continue;
    }
    ASSERT_TRUE(checked) << checked.error().chain();
    // Has to be an ASSERT: the lines below dereference both optionals and rely on them being set
    // together.
    ASSERT_EQ(checked->has_value(), c.version.has_value());
    if (*checked) {
      EXPECT_EQ((*checked)->version, *c.version);
      EXPECT_EQ((*checked)->body, c.body);
      EXPECT_EQ((*checked)->url, server->url("/package"));
    }
  }
  // Looks at the requests of all cases together: a placeholder left unfilled in one of them would
  // show up as another path.
  for (const auto& request : server->requests()) EXPECT_EQ(request.target, feed_path);
}

TEST_F(UpdaterTest, CheckTriesTheNextEndpointAndReportsTheLastFailure) {
  std::string dead_endpoint;
  {
    // The server is destroyed at the end of this block, which leaves an address that is well
    // formed but no longer answered.
    auto dead = TestHttpsServer::start();
    ASSERT_TRUE(dead);
    dead_endpoint = (*dead)->url("/update/{{target}}/{{arch}}/{{current_version}}");
  }
  // With a single endpoint its failure is also the last one, so its text must come through.
  settings.endpoints = {dead_endpoint};
  auto unreachable = updater().check();
  ASSERT_FALSE(unreachable);
  EXPECT_THAT(unreachable.error().message(), HasSubstr("Could not fetch the update feed: "));

  server->on(feed_path, ScriptedReply{.status = 200, .body = feed("0.3.5", "sig")});
  // The dead endpoint stands first, so an update can be offered only if the check went on to the
  // second.
  settings.endpoints = {dead_endpoint, server->url("/update/{{target}}/{{arch}}/{{current_version}}")};
  auto checked = updater().check();
  ASSERT_TRUE(checked) << checked.error().chain();
  ASSERT_TRUE(checked->has_value());
  EXPECT_EQ((*checked)->version, "0.3.5");
}

TEST_F(UpdaterTest, CreateFailsWhenTheSettingsAllowNoUpdater) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*spoil)(UpdaterSettings&);
    const char* error;
  };
  // Each case spoils one setting and leaves the others valid, so the expected text belongs to that
  // check alone. The bad key is not empty and therefore gets past the emptiness test to the
  // decoder; "0.3" lacks the patch number.
  const std::vector<Case> cases = {
      {"no endpoint", [](UpdaterSettings& s) { s.endpoints.clear(); }, "no update endpoint"},
      {"no key", [](UpdaterSettings& s) { s.public_key.clear(); }, "no update public key"},
      {"bad key", [](UpdaterSettings& s) { s.public_key = "c2hvcnQK"; }, "invalid public key"},
      {"bad version", [](UpdaterSettings& s) { s.current_version = "0.3"; }, "invalid current version"},
      {"no program", [](UpdaterSettings& s) { s.program.clear(); }, "no installed program"},
  };
  for (const Case& c : cases) {
    // A copy, so that damage done by one case does not carry over to the next.
    UpdaterSettings spoilt = settings;
    c.spoil(spoilt);
    auto created = Updater::create(spoilt);
    ASSERT_FALSE(created) << c.name;
    EXPECT_THAT(created.error().message(), HasSubstr(c.error)) << c.name;
  }
}

TEST_F(UpdaterTest, InstallsOnlyAVerifiedPackageAndReplacesTheProgramWhole) {
  // The literal is split after "\x7f" because E is a hexadecimal digit and would otherwise be read
  // as part of the escape. The 100000 extra bytes exceed what libcurl hands over in one call, so
  // the package arrives in several chunks.
  const std::string package = "\x7f" "ELF new program 0.3.5 " + std::string(100000, 'n');
  // A second key pair whose signatures are well formed but do not belong to the configured public
  // key.
  const TestSigningKey other = TestSigningKey::generate();
  const std::string arch = build_architecture();
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string signature;
    const char* error;  // nullptr: installed
  };
  // "cut off in transfer" breaks the connection and fails as a download, while "truncated package"
  // is a complete answer with a short body that only the signature can catch. "good" must stay
  // last: it replaces the program, and the cases before it expect the old one.
  const std::vector<Case> cases = {
      {"unsigned", {.body = package}, "", "The update package is not signed."},
      {"wrongly signed", {.body = package}, key.sign_release("another package", "0.3.5"), "signature is invalid"},
      {"wrong key id", {.body = package}, other.sign_release(package, "0.3.5"), "signed with another key"},
      {"cut off in transfer", {.body = package, .cut_after = 5000}, key.sign_release(package, "0.3.5"),
       "Download failed: "},
      {"truncated package", {.body = package.substr(0, 5000)}, key.sign_release(package, "0.3.5"),
       "signature is invalid"},
      {"not found", {.status = 404, .body = "gone"}, key.sign_release(package, "0.3.5"),
       "Download request failed with status: 404 Not Found"},
      {"legacy signature",
       {.body = package},
       key.sign(std::span(reinterpret_cast<const std::uint8_t*>(package.data()), package.size()),
                release_comment("linux", arch, "0.3.5"), true),
       "a legacy signature"},
      {"good", {.body = package}, key.sign_release(package, "0.3.5"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again in each round, since the cases differ in status and body as well as in signature.
    server->on("/package", c.reply);
    const Update update{.version = "0.3.5", .url = server->url("/package"), .signature = c.signature};
    const Status installed = updater().download_and_install(update);
    if (c.error != nullptr) {
      ASSERT_FALSE(installed);
      EXPECT_THAT(installed.error().message(), HasSubstr(c.error));
      expect_program_untouched();
      continue;
    }
    ASSERT_TRUE(installed) << installed.error().chain();
    EXPECT_EQ(read_file(program), package);
    // The mode given in `SetUp` must survive, or the updated program might no longer be
    // executable.
    EXPECT_EQ(std::filesystem::status(program).permissions(), std::filesystem::perms(0750));
    // The new file has taken the old one's place, with no temporary file or backup beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
  }
}

// The signature covers the package and its trusted comment: a package signed
// with the release key but as another release (an older one, another
// platform's, or with minisign's default comment) is never installed under
// the version the feed names, nor is any release not above the running one.
TEST_F(UpdaterTest, InstallsAPackageOnlyAsTheReleaseItsSignatureNames) {
  const std::string package = "\x7f" "ELF program 0.3.3, signed and vulnerable";
  const std::string arch = build_architecture();
  // The same bytes are served in each case, so the result depends on the offered version and the
  // signed comment alone.
  server->on("/package", ScriptedReply{.body = package});
  struct Case {
    const char* name;
    const char* version;  // offered by the feed
    // Written out in full below instead of being built with `release_comment`, so a change to that
    // function's format makes this test fail.
    std::string comment;  // signed
    const char* error;    // nullptr: installed
  };
  // "extra words" begins with the right comment and is still refused, so a comparison by prefix
  // would not do. The two versions not above 0.3.4 carry matching comments, which leaves the
  // version test as the sole reason to refuse them. "as named" stands last because it replaces the
  // program.
  const std::vector<Case> cases = {
      {"older release offered as newer", "0.9.0", "orvena-release target=linux arch=" + arch + " version=0.3.3",
       "The update package is not signed as ORVENA 0.9.0 for linux-"},
      {"minisign's default comment", "0.3.5", "timestamp:1746057600\tfile:orvena\thashed",
       "not signed as ORVENA 0.3.5"},
      {"another target", "0.3.5", "orvena-release target=darwin arch=" + arch + " version=0.3.5", "not signed as"},
      {"another architecture", "0.3.5", "orvena-release target=linux arch=sparc64 version=0.3.5", "not signed as"},
      {"extra words", "0.3.5", "orvena-release target=linux arch=" + arch + " version=0.3.5 beta", "not signed as"},
      {"the running version", "0.3.4", "orvena-release target=linux arch=" + arch + " version=0.3.4",
       "is not above the running 0.3.4"},
      {"an older version", "0.3.3", "orvena-release target=linux arch=" + arch + " version=0.3.3",
       "is not above the running 0.3.4"},
      {"as named", "0.9.0", "orvena-release target=linux arch=" + arch + " version=0.9.0", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Signed with the configured key over the right bytes, so the signature itself holds in each
    // case.
    const Update update{.version = c.version, .url = server->url("/package"), .signature = key.sign(package, c.comment)};
    const Status installed = updater().download_and_install(update);
    if (c.error != nullptr) {
      ASSERT_FALSE(installed);
      EXPECT_THAT(installed.error().message(), HasSubstr(c.error));
      expect_program_untouched();
    } else {
      EXPECT_TRUE(installed) << installed.error().chain();
      EXPECT_EQ(read_file(program), package);
    }
  }
}

// The package goes to a file as it arrives: a package over the cap ends the
// download and leaves nothing behind.
TEST_F(UpdaterTest, APackageOverTheCapIsRefused) {
  // 3 << 20 is 3145728 bytes, three times the cap of 1 << 20, or 1048576, set below.
  const std::string package(3 << 20, 'p');
  server->on("/package", ScriptedReply{.body = package});
  settings.download_limits.max_body_bytes = 1 << 20;
  // The signature matches the whole package, so its size is the only ground for refusal.
  const Status installed = updater().download_and_install(
      {.version = "0.3.5", .url = server->url("/package"), .signature = key.sign_release(package, "0.3.5")});
  ASSERT_FALSE(installed);
  // The words up to the colon come from the updater and the rest from the HTTP client, whose
  // message must pass through unchanged.
  EXPECT_THAT(installed.error().message(), HasSubstr("Download failed: the response body is larger than 1048576 bytes"));
  expect_program_untouched();
}

// A folder the program cannot write to: the error names why, and the
// installed program stays as it was.
TEST_F(UpdaterTest, AFailedReplacementLeavesTheProgramAsItWas) {
  const std::string package = "new";
  server->on("/package", ScriptedReply{.body = package});
  // The folder "missing" does not exist, so there is no place beside the program for the new file.
  settings.program = folder / "missing" / "orvena";
  const Status installed =
      updater().download_and_install({.version = "0.3.5", .url = server->url("/package"), .signature = key.sign_release(package, "0.3.5")});
  ASSERT_FALSE(installed);
  EXPECT_THAT(installed.error().message(), HasSubstr("Cannot install the update: "));
  // Looks at the fixture's own program; the count of one also shows that the folder "missing" was
  // not created along the way.
  expect_program_untouched();
}

}  // namespace
}  // namespace orvena::desktop::updater
