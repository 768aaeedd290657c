/*
 * Runs http::send end to end against a TLS server on the loopback address and checks both sides of
 * the exchange: the outcome the caller gets and the requests the server recorded. A test first
 * scripts replies by target, then sends, then reads the server's log. That log only grows while a
 * test runs, so a test that counts requests over several sends takes its size beforehand. Expected
 * failures are told apart by a piece of their message. The last test needs no server.
 */
#include "platform/http/https_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/reason_phrase.h"
#include "platform/http/testing/test_https_server.h"

namespace orvena::http {
namespace {

using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::TestHttpsServer;
using ::testing::HasSubstr;

class HttpsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = TestHttpsServer::start();
    // A fatal failure here makes GoogleTest skip the test body, so no test goes on to use a null
    // server.
    ASSERT_TRUE(started) << started.error().chain();
    server = std::move(*started);
    // Makes the client trust the authority behind the server's certificate; with the system's
    // roots the handshake would fail, as RefusesAServerWhoseCertificateDoesNotVerify shows.
    settings.ca_file = server->ca_file();
  }

  Outcome send_to(Request request, Limits limits = {}) { return send(request, limits, settings); }

  // Gives each header as "Name: value" in the order received, so that comparing the list also
  // catches an extra, missing or reordered header.
  std::vector<std::string> header_names(const RecordedRequest& request) {
    std::vector<std::string> names;
    for (const Header& header : request.headers) names.push_back(header.name + ": " + header.value);
    return names;
  }

  std::unique_ptr<TestHttpsServer> server;
  ClientSettings settings;
};

// Turns an unexpected failure into a test failure without stopping the test: the caller goes on
// with status 0 and an empty body.
Response response_of(const Outcome& outcome) {
  if (const auto* failure = std::get_if<TransportFailure>(&outcome)) {
    ADD_FAILURE() << "transport failure: " << failure->message;
    return {};
  }
  return std::get<Response>(outcome);
}

// The reverse of response_of. On a response it returns an empty string, which a HasSubstr check
// for a non-empty text cannot match.
std::string failure_of(const Outcome& outcome) {
  if (const auto* failure = std::get_if<TransportFailure>(&outcome)) return failure->message;
  ADD_FAILURE() << "a response with status " << std::get<Response>(outcome).status;
  return {};
}

// The server sees the caller's headers and nothing of libcurl's own beyond
// Host and Content-Length: no Accept, no Expect, no form Content-Type.
TEST_F(HttpsClientTest, SendsExactlyTheNamedHeadersAndBody) {
  server->on("/echo", ScriptedReply{.status = 200, .body = "ok"});
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server->port());
  const std::string big(200 * 1024, 'b');  // large enough for libcurl to want "Expect: 100-continue"
  struct Case {
    const char* name;
    Request request;
    std::vector<std::string> headers;
  };
  const std::vector<Case> cases = {
      {"get", {.url = server->url("/echo")}, {host}},
      {"post json",
       {.method = "POST", .url = server->url("/echo"), .headers = {{"Content-Type", "application/json"}},
        .body = R"({"email":"a@b.c"})"},
       {host, "Content-Type: application/json", "Content-Length: 17"}},
      {"post without body",
       {.method = "POST", .url = server->url("/echo"), .headers = {{"Authorization", "Bearer tok"}}},
       {host, "Authorization: Bearer tok", "Content-Length: 0"}},
      {"large post",
       {.method = "POST", .url = server->url("/echo"), .headers = {{"Content-Type", "application/json"}}, .body = big},
       {host, "Content-Type: application/json", "Content-Length: " + std::to_string(big.size())}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server->requests().size();
    EXPECT_EQ(response_of(send_to(c.request)).body, "ok");
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().method, c.request.method);
    EXPECT_EQ(requests.back().body, c.request.body.value_or(""));
    EXPECT_EQ(header_names(requests.back()), c.headers);
  }
}

// Every final status comes back as a response with its body; only the
// absence of a response is a transport failure.
TEST_F(HttpsClientTest, AnyStatusIsAResponseWithItsBody) {
  for (int status : {200, 204, 401, 404, 500}) {
    SCOPED_TRACE(status);
    // A 204 cannot carry a body, so it expects an empty one; 404, for instance, expects
    // {"error":"e404"}.
    const std::string body = status == 204 ? "" : R"({"error":"e)" + std::to_string(status) + "\"}";
    server->on("/s", ScriptedReply{.status = status, .body = body});
    const Response response = response_of(send_to({.url = server->url("/s")}));
    EXPECT_EQ(response.status, status);
    EXPECT_EQ(response.body, body);
  }
}

TEST_F(HttpsClientTest, RedirectsDropAuthorizationAndFollowTheMethodRules) {
  struct Case {
    const char* name;
    int status;
    const char* host;  // of the redirect target
    Request request;
    const char* final_method;
    std::optional<std::string> final_body;
  };
  const std::string json = R"({"email":"a@b.c","password":"p"})";
  // The 307 and 308 cases with a body stay on one host, since a body may not change origin; the
  // bodiless 307 may go to localhost. The address is left empty here and filled in by the loop.
  const std::vector<Case> cases = {
      {"302 same host, GET", 302, "127.0.0.1", {.url = ""}, "GET", std::nullopt},
      {"301 other host, GET", 301, "localhost", {.url = ""}, "GET", std::nullopt},
      {"307 keeps POST and body", 307, "127.0.0.1", {.method = "POST", .body = json}, "POST", json},
      {"307 keeps a bodiless POST", 307, "localhost", {.method = "POST"}, "POST", std::nullopt},
      {"308 keeps POST and body", 308, "127.0.0.1", {.method = "POST", .body = json}, "POST", json},
      {"303 turns POST into GET", 303, "127.0.0.1", {.method = "POST", .body = json}, "GET", std::nullopt},
      {"302 turns POST into GET", 302, "localhost", {.method = "POST", .body = json}, "GET", std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string target = "/to" + std::to_string(i);
    server->on("/from", ScriptedReply{.status = c.status, .headers = {{"Location", server->url(target, c.host)}}});
    server->on(target, ScriptedReply{.status = 200, .body = "arrived"});
    Request request = c.request;
    request.url = server->url("/from");
    request.headers = {{"Authorization", "Bearer secret"}};
    // Content-Type describes the body, so it is sent only with one and has to disappear when the
    // redirect drops the body.
    if (request.body) request.headers.push_back({"Content-Type", "application/json"});
    const std::size_t before = server->requests().size();

    EXPECT_EQ(response_of(send_to(request)).body, "arrived");
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before].header("Authorization"), "Bearer secret");
    const RecordedRequest& final = requests.back();
    EXPECT_EQ(final.target, target);
    EXPECT_EQ(final.method, c.final_method);
    EXPECT_EQ(final.header("Authorization"), std::nullopt);
    EXPECT_EQ(final.body, c.final_body.value_or(""));
    EXPECT_EQ(final.header("Content-Type").has_value(), c.final_body.has_value());
  }
}

// A body (a password) goes only to the origin it was first sent to: a
// redirect that would carry it to another host, port or scheme is refused
// before anything is sent there, at the first hop or a later one.
TEST_F(HttpsClientTest, ABodyNeverFollowsARedirectToAnotherOrigin) {
  const std::string json = R"({"email":"a@b.c","password":"p"})";
  const std::string other_port = "https://127.0.0.1:1/elsewhere";
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> hops;  // status and Location of each redirect
    std::size_t requests;                           // that reach the server
    bool refused;
  };
  // In the third case /from leads to /mid on the same origin, which is allowed, and the hop to
  // localhost is refused: two requests arrive. The last case writes the scheme in capitals, which
  // does not change the origin, so it goes through to /end.
  const std::vector<Case> cases = {
      {"307 to another host", {{307, server->url("/end", "localhost")}}, 1, true},
      {"308 to another port", {{308, other_port}}, 1, true},
      {"same origin, then another host", {{307, server->url("/mid")}, {308, server->url("/end", "localhost")}}, 2, true},
      {"same origin in capitals", {{307, "HTTPS://127.0.0.1:" + std::to_string(server->port()) + "/end"}}, 2, false},
  };
  // /end is served under localhost too, so a body wrongly sent there would show up as an extra
  // request in the log.
  server->on("/end", ScriptedReply{.status = 200, .body = "arrived"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string from = "/from";
    for (const auto& [status, location] : c.hops) {
      server->on(from, ScriptedReply{.status = status, .headers = {{"Location", location}}});
      from = "/mid";
    }
    const std::size_t before = server->requests().size();
    const Outcome outcome = send_to({.method = "POST", .url = server->url("/from"),
                                     .headers = {{"Content-Type", "application/json"}}, .body = json});
    if (c.refused) {
      // The text has to be checked: a failed connection to the other port would be a transport
      // failure too.
      EXPECT_THAT(failure_of(outcome), HasSubstr("redirect of a request body to another origin refused"));
    } else {
      EXPECT_EQ(response_of(outcome).body, "arrived");
    }
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), before + c.requests);
    for (std::size_t i = before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].header("Host"), requests[before].header("Host"));
      EXPECT_EQ(requests[i].body, json);
    }
  }
}

TEST_F(HttpsClientTest, FollowsFiveRedirectsAndRefusesTheSixth) {
  for (int hop = 0; hop < 6; ++hop) {
    server->on("/hop" + std::to_string(hop),
               ScriptedReply{.status = 302, .headers = {{"Location", "/hop" + std::to_string(hop + 1)}}});
  }
  server->on("/hop6", ScriptedReply{.status = 200, .body = "end"});

  EXPECT_EQ(response_of(send_to({.url = server->url("/hop1")})).body, "end");  // five redirects
  const std::size_t before = server->requests().size();
  // From /hop0 the walk needs six redirects, one more than the default `max_redirects` of 5.
  EXPECT_THAT(failure_of(send_to({.url = server->url("/hop0")})), HasSubstr("too many redirects"));
  EXPECT_EQ(server->requests().size(), before + 6);  // the first request and five redirects, no seventh
}

TEST_F(HttpsClientTest, ReachesOnlyHttpsAddresses) {
  server->on("/downgrade", ScriptedReply{.status = 302, .headers = {{"Location", "http://127.0.0.1:1/x"}}});
  EXPECT_THAT(failure_of(send_to({.url = server->url("/downgrade")})), HasSubstr("not https"));
  EXPECT_THAT(failure_of(send_to({.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/"})),
              HasSubstr("only https"));
}

// Without the test authority the server's certificate does not verify: the
// client has no switch that would accept it.
TEST_F(HttpsClientTest, RefusesAServerWhoseCertificateDoesNotVerify) {
  server->on("/", ScriptedReply{.status = 200, .body = "should not be read"});
  // Calls send directly, as send_to would pass the test authority.
  const Outcome outcome = send({.url = server->url("/")}, {}, ClientSettings{});
  EXPECT_THAT(failure_of(outcome), HasSubstr("certificate"));
  // The handshake fails before any HTTP is sent, so the server has nothing to record.
  EXPECT_TRUE(server->requests().empty());
}

// The total time-out covers the body: a server that sends its headers and a
// little of the body, then nothing, fails the request.
TEST_F(HttpsClientTest, TotalTimeOutCoversAStalledBody) {
  // Announces 1000 bytes, sends 10 and keeps the connection open. Without the stall the connection
  // would close and the request would fail as a cut body, not by time-out.
  server->on("/stall", ScriptedReply{.status = 200, .body = std::string(1000, 'x'), .cut_after = 10, .stall = true});
  const Outcome outcome = send_to({.url = server->url("/stall")}, Limits{.total_timeout = std::chrono::milliseconds(300)});
  EXPECT_THAT(failure_of(outcome), HasSubstr("timed out"));
}

TEST_F(HttpsClientTest, BodyCapAndCutBodies) {
  // 1 << 20 is 1048576, the number the failure message below has to name. The cap is inclusive:
  // exactly that many bytes pass, one more fails.
  constexpr std::size_t kCap = 1 << 20;
  server->on("/at-cap", ScriptedReply{.status = 200, .body = std::string(kCap, 'a')});
  server->on("/over-cap", ScriptedReply{.status = 200, .body = std::string(kCap + 1, 'a')});
  server->on("/large", ScriptedReply{.status = 200, .body = std::string(24 << 20, 'l')});
  server->on("/cut", ScriptedReply{.status = 200, .body = std::string(5000, 'c'), .cut_after = 100});

  EXPECT_EQ(response_of(send_to({.url = server->url("/at-cap")}, Limits{.max_body_bytes = kCap})).body.size(), kCap);
  const Outcome over = send_to({.url = server->url("/over-cap")}, Limits{.max_body_bytes = kCap});
  EXPECT_THAT(failure_of(over), HasSubstr("larger than 1048576 bytes"));
  EXPECT_TRUE(std::get_if<TransportFailure>(&over) && std::get<TransportFailure>(over).body_too_large);
  // No cap is set, and the reservation of 1 MiB is far below the 24 MiB body, so it must act as a
  // hint and not as a limit.
  EXPECT_EQ(response_of(send_to({.url = server->url("/large")}, Limits{.reserve_body_bytes = 1 << 20})).body.size(),
            std::size_t{24} << 20);
  // 5000 bytes are announced and 100 arrive before the connection ends. That has to be a failure,
  // not a short response, and not one blamed on the cap.
  const Outcome cut = send_to({.url = server->url("/cut")});
  EXPECT_FALSE(failure_of(cut).empty());
  EXPECT_FALSE(std::get_if<TransportFailure>(&cut) && std::get<TransportFailure>(cut).body_too_large);
}

// With a writer, a 2xx body is handed over as it arrives, never held; the
// body of any other status (a redirect's, an error page) is dropped; a body
// over the cap or a writer that fails ends the request.
TEST_F(HttpsClientTest, StreamsA2xxBodyToTheWriter) {
  std::string large(24 << 20, '\0');
  // The pattern runs 0, 131, 11 and so on and repeats every 251 bytes, so losing or repeating a
  // block of, say, 16384 bytes shifts what follows and the comparison fails.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
  server->on("/large", ScriptedReply{.status = 200, .body = large});
  server->on("/moved", ScriptedReply{.status = 302, .headers = {{"Location", "/large"}}, .body = "moved"});
  server->on("/missing", ScriptedReply{.status = 404, .body = "not here"});
  struct Case {
    const char* name;
    const char* target;
    Limits limits;
    bool writer_fails;
    int status;             // 0: a transport failure
    std::size_t written;    // bytes the writer took
    const char* failure = "";
  };
  // The redirect case expects exactly the bytes of /large: had the text "moved" reached the
  // writer, the count would be 5 too high.
  const std::vector<Case> cases = {
      {"2xx streamed", "/large", {}, false, 200, large.size()},
      {"redirect's body dropped", "/moved", {}, false, 200, large.size()},
      {"error page dropped", "/missing", {}, false, 404, 0},
      {"over the cap", "/large", {.max_body_bytes = 1 << 20}, false, 0, 0, "larger than 1048576 bytes"},
      {"writer fails", "/large", {}, true, 0, 0, "could not be stored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string written;
    const Outcome outcome = send({.url = server->url(c.target)}, c.limits, settings, [&](std::string_view chunk) {
      written.append(chunk);
      return !c.writer_fails;
    });
    if (c.status == 0) {
      EXPECT_THAT(failure_of(outcome), HasSubstr(c.failure));
      // A failure may come after some chunks were already delivered, so only an upper bound holds;
      // `c.written` is not used for these cases.
      EXPECT_LE(written.size(), std::size_t{1} << 20);
      continue;
    }
    const Response response = response_of(outcome);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, "");
    ASSERT_EQ(written.size(), c.written);
    if (c.written == large.size()) {
      // Compared through a bool, since EXPECT_EQ would print both 24 MiB strings on a mismatch.
      EXPECT_TRUE(written == large);
    }
  }
}

TEST(ReasonPhraseTest, NamesStatusesAsPeopleReadThem) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(200), "200 OK");
  // 299 has no registered phrase, so the number stands alone, without a trailing blank.
  EXPECT_EQ(status_text(299), "299");
}

}  // namespace
}  // namespace orvena::http
