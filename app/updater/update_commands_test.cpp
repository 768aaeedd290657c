/*
 * Drives the start-up check and the install command against a local HTTPS server that plays both
 * the feed and the package download. Tables of cases share one fixture: each case resets it,
 * changes one thing, runs the command, then compares the log records with the events sent or with
 * the program file and the restart count. Packages are signed with a key generated for the test.
 * Two further tests look at the settings the program is built with, without contacting a server.
 */
#include "app/updater/update_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/account/web_service.h"
#include "app/updater/release_updater_settings.h"
#include "app/app_context.h"
#include "app/page_assets.h"
#include "common/log.h"
#include "common/testing/files.h"
#include "platform/desktop/updater/minisign.h"
#include "platform/desktop/updater/testing/test_signing_key.h"
#include "platform/http/testing/test_https_server.h"

namespace orvena::app::updater {
namespace {

using desktop::updater::build_architecture;
using desktop::updater::UpdaterSettings;
using desktop::updater::testing::TestSigningKey;
using http::testing::ScriptedReply;
using http::testing::TestHttpsServer;
using ::testing::HasSubstr;
using orvena::testing::read_file;
using orvena::testing::TemporaryFolder;

// Owns copies of both texts, because the event name reaches the callback only as a view.
struct Emitted {
  std::string event;
  std::string payload;
};

// Turns the captured entries into one line each, such as "INFO Update available version=0.3.5".
// Entries of other targets are dropped, so logging by the layers below cannot disturb the
// comparisons.
std::vector<std::string> updater_records(const log::ScopedCapture& capture) {
  std::vector<std::string> records;
  for (const auto& entry : capture.sink().entries()) {
    if (entry.target != "orvena::updater") continue;
    std::string record = std::string(log::level_name(entry.level)) + " " + entry.message;
    for (const auto& field : entry.fields) record += " " + field.name + "=" + field.value;
    records.push_back(record);
  }
  return records;
}

// The members are public because the lambdas in the case tables reach them through an
// UpdateCommandsTest reference, which protected access would not allow from the derived test
// classes.
class UpdateCommandsTest : public ::testing::Test {
 public:
  // The server has to be running before reset(), which takes its origin and certificate file for
  // the settings.
  void SetUp() override {
    auto started = TestHttpsServer::start();
    ASSERT_TRUE(started) << started.error().chain();
    server = std::move(*started);
    program = folder / "orvena";
    reset();
  }

  // Each case starts from the old program, this build's settings with the
  // test service in place of the web service and the test key in place of
  // the release key, and a package that is there.
  void reset() {
    // Opening the file truncates it, so a program replaced by an earlier case is old again. The
    // temporary stream closes at the end of the statement, which puts the text on disk before the
    // case runs.
    std::ofstream(program) << "old program";
    const auto context = build_app_context(page_assets());
    ASSERT_TRUE(context) << context.error().chain();
    // Built by the same function the program uses, so the feed's path template is the configured
    // one and only the origin and the certificate authority differ.
    settings = release_updater_settings(*context, program,
                                        {.base_url = server->origin(), .client = {.ca_file = server->ca_file()}});
    // Fixed here because serve_feed's path and the cases' idea of older and newer are written
    // against 0.3.4.
    settings.current_version = "0.3.4";
    settings.public_key = key.public_key_setting();
    // Scripted again for each case, since "package gone" replaces it with a 404.
    server->on("/package", ScriptedReply{.body = std::string(kPackage)});
  }

  // This is the feed's template with its target, architecture and version filled in. reset() does
  // not clear the script, so a case that reaches the feed has to serve its own reply.
  void serve_feed(ScriptedReply reply) { server->on("/update/linux/" + build_architecture() + "/0.3.4", reply); }
  // Without notes the member is left out altogether, which must come out as a null body. The
  // default signature matches both the package's bytes and the announced version; a case passes
  // its own to break one of the two.
  ScriptedReply feed(std::string_view version, std::optional<std::string_view> notes,
                     std::optional<std::string> signature = std::nullopt) const {
    Json json = {{"version", version}, {"pub_date", "2025-05-01T00:00:00Z"}};
    if (notes) json["notes"] = *notes;
    json["platforms"]["linux-" + build_architecture()] = {
        {"url", server->url("/package")}, {"signature", signature.value_or(key.sign_release(kPackage, version))}};
    return {.status = 200, .body = json.dump()};
  }

  // Collects what the check sends while reporting a failure for each emission, so every case also
  // shows that the check carries on regardless.
  std::vector<Emitted> run_check() {
    std::vector<Emitted> emitted;
    check_for_update(settings, [&](std::string_view event, std::string payload) {
      emitted.push_back({std::string(event), std::move(payload)});
      return Status(Error("no window"));  // a failed emission changes nothing
    });
    return emitted;
  }

  // The literal is split because a hex escape takes in all the hex digits that follow, and the E
  // of ELF is one.
  static constexpr std::string_view kPackage = "\x7f" "ELF new program";
  std::unique_ptr<TestHttpsServer> server;
  TestSigningKey key = TestSigningKey::generate();
  TemporaryFolder temporary;
  // Initialized from the member above it, so the two must stay in this order.
  const std::filesystem::path folder = temporary.path();
  std::filesystem::path program;
  UpdaterSettings settings;
};

// Every outcome of the check has one log record, and only a newer release has an event. A 204
// reply and a feed offering 0.3.3 to a 0.3.4 program both count as up to date.
TEST_F(UpdateCommandsTest, StartUpCheckLogsAndAnnounces) {
  struct Case {
    const char* name;
    std::function<void(UpdateCommandsTest&)> arrange;
    std::vector<std::string> records;
    std::vector<std::string> payloads;  // of "update-available"
  };
  const std::vector<Case> cases = {
      {"up to date", [](UpdateCommandsTest& t) { t.serve_feed({.status = 204}); }, {"INFO ORVENA is up to date"}, {}},
      {"newer without notes", [](UpdateCommandsTest& t) { t.serve_feed(t.feed("0.3.5", std::nullopt)); },
       {"INFO Update available version=0.3.5"}, {R"({"version":"0.3.5","body":null})"}},
      {"newer with notes", [](UpdateCommandsTest& t) { t.serve_feed(t.feed("0.4.0", "Plus \"stable\"")); },
       {"INFO Update available version=0.4.0"}, {R"({"version":"0.4.0","body":"Plus \"stable\""})"}},
      {"older release", [](UpdateCommandsTest& t) { t.serve_feed(t.feed("0.3.3", "x")); }, {"INFO ORVENA is up to date"},
       {}},
      {"feed unreachable",
       [](UpdateCommandsTest& t) { t.settings.endpoints = {"https://127.0.0.1:1/update/{{target}}"}; },
       {"WARN Update check failed: Could not fetch the update feed: "}, {}},
      {"not configured", [](UpdateCommandsTest& t) { t.settings.public_key.clear(); },
       {"DEBUG Updater not configured: no update public key is configured"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture starts after the reset and the arrangement, so it holds only what the check
    // itself logs. It is local to the loop, which gives each case an empty one.
    reset();
    c.arrange(*this);
    log::ScopedCapture capture;
    const std::vector<Emitted> emitted = run_check();
    std::vector<std::string> records = updater_records(capture);
    // The transport failure's own text follows the fixed part.
    if (c.records.size() == 1 && records.size() == 1 && records[0].starts_with(c.records[0])) records = c.records;
    // The whole lists are compared, so an additional record fails the case as a missing one does.
    EXPECT_EQ(records, c.records);
    std::vector<std::string> payloads;
    for (const Emitted& e : emitted) {
      EXPECT_EQ(e.event, "update-available");
      payloads.push_back(e.payload);
    }
    EXPECT_EQ(payloads, c.payloads);
  }
}

// Each failing case stops at a different point between the settings and the signature, and must
// leave the old program in place without a restart. Only the last case goes all the way through.
TEST_F(UpdateCommandsTest, InstallUpdateRestartsOnlyAfterAVerifiedInstall) {
  struct Case {
    const char* name;
    std::function<void(UpdateCommandsTest&)> arrange;
    std::string error;  // empty: installed and restarted
    // True for the missing package as well, because the record is written before the download
    // begins.
    bool downloaded;    // "Downloading update..." was logged
  };
  // Offering 0.3.4 to a 0.3.4 program is not an update. The two signature cases break different
  // halves: one signs other bytes for the right version, the other signs the right bytes for 0.3.3
  // while the feed announces 0.3.5.
  const std::vector<Case> cases = {
      {"withdrawn since the start-up check", [](UpdateCommandsTest& t) { t.serve_feed({.status = 204}); },
       "No update available", false},
      {"feed now older", [](UpdateCommandsTest& t) { t.serve_feed(t.feed("0.3.4", "x")); }, "No update available", false},
      {"feed failing", [](UpdateCommandsTest& t) { t.serve_feed({.status = 500}); },
       "The update feed answered with status: 500 Internal Server Error", false},
      {"package gone",
       [](UpdateCommandsTest& t) {
         t.serve_feed(t.feed("0.3.5", std::nullopt));
         t.server->on("/package", ScriptedReply{.status = 404});
       },
       "Download request failed with status: 404 Not Found", true},
      {"bad signature",
       [](UpdateCommandsTest& t) { t.serve_feed(t.feed("0.3.5", std::nullopt, t.key.sign_release("other bytes", "0.3.5"))); },
       "The update package's signature is invalid.", true},
      {"older release offered as newer",
       [](UpdateCommandsTest& t) { t.serve_feed(t.feed("0.3.5", std::nullopt, t.key.sign_release(kPackage, "0.3.3"))); },
       "The update package is not signed as ORVENA 0.3.5 for linux-" + build_architecture() + ".", true},
      {"not configured", [](UpdateCommandsTest& t) { t.settings.endpoints.clear(); }, "no update endpoint is configured",
       false},
      {"good", [](UpdateCommandsTest& t) { t.serve_feed(t.feed("0.3.5", "notes")); }, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.arrange(*this);
    log::ScopedCapture capture;
    // Counting stands in for the restart, which would end the test process, and also shows that it
    // is asked for exactly once.
    int restarts = 0;
    const Status installed = install_update(settings, [&] { ++restarts; });
    if (!c.error.empty()) {
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error().message(), c.error);
      EXPECT_EQ(restarts, 0);
      // The file is read after each failure: a package that was downloaded but refused must not
      // have touched it.
      EXPECT_EQ(read_file(program), "old program");
    } else {
      ASSERT_TRUE(installed) << installed.error().chain();
      EXPECT_EQ(restarts, 1);
      EXPECT_EQ(read_file(program), kPackage);
    }
    // One fixed version is enough, since each case that gets as far as the download offers 0.3.5.
    const std::vector<std::string> expected =
        c.downloaded ? std::vector<std::string>{"INFO Downloading update... version=0.3.5"} : std::vector<std::string>{};
    EXPECT_EQ(updater_records(capture), expected);
  }
}

// The configuration record's settings: an https feed below the service's
// origin, asked for this platform and version, trusted as the service is,
// and a release key that is a valid minisign key.
TEST(ReleaseUpdaterSettingsTest, ShipAValidKeyAndAnHttpsFeed) {
  const auto context = build_app_context(page_assets());
  ASSERT_TRUE(context) << context.error().chain();
  // Leaves the service at its default, so these are the settings of the build itself.
  const UpdaterSettings settings = release_updater_settings(*context, "/opt/orvena/orvena");
  EXPECT_EQ(settings.public_key.size(), 152u);
  EXPECT_TRUE(desktop::updater::decode_public_key(settings.public_key));
  ASSERT_EQ(settings.endpoints.size(), 1u);
  EXPECT_TRUE(app::service_base_url().starts_with("https://"));
  // The configured path begins with a slash and is simply appended, so an origin ending in one
  // would give a double slash.
  EXPECT_FALSE(app::service_base_url().ends_with("/"));
  // The placeholders are still unfilled at this stage; the updater puts in the values when it asks
  // the feed.
  EXPECT_EQ(settings.endpoints[0], app::service_base_url() + "/update/{{target}}/{{arch}}/{{current_version}}");
  EXPECT_EQ(settings.http.ca_file, release_web_service().client.ca_file);
  // Comes from the package's version, so a new version number has to be entered here too.
  EXPECT_EQ(settings.current_version, "0.3.4");
  // release_updater_settings does not set the target, so this checks the default of the settings
  // type.
  EXPECT_EQ(settings.target, "linux");
  // Creation refuses settings without a key or an endpoint, as the "not configured" cases show, so
  // this covers the two together.
  EXPECT_TRUE(desktop::updater::Updater::create(settings));
}

// The feed has no origin of its own: a build naming another service, or
// another authority for it, finds its updates there and trusts that
// authority for them.
TEST(ReleaseUpdaterSettingsTest, TheFeedIsOnTheServicesOrigin) {
  const auto context = build_app_context(page_assets());
  ASSERT_TRUE(context) << context.error().chain();
  const WebService service{.base_url = "https://staging.example.test:8443", .client = {.ca_file = "/etc/ca/staging.pem"}};
  const UpdaterSettings settings = release_updater_settings(*context, "/opt/orvena/orvena", service);
  // The port stays part of the origin, and the comparison of the whole list rules out a second
  // endpoint on another host.
  EXPECT_EQ(settings.endpoints,
            std::vector<std::string>{"https://staging.example.test:8443/update/{{target}}/{{arch}}/{{current_version}}"});
  EXPECT_EQ(settings.http.ca_file, std::filesystem::path("/etc/ca/staging.pem"));
}

}  // namespace
}  // namespace orvena::app::updater
