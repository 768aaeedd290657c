// A loopback HTTPS server for tests of any module that talks to the web
// service or the update feed. It makes its own certificate authority when it
// starts (nothing committed), writes the CA certificate to a file for the
// client's CA-file setting, listens on 127.0.0.1 at a port the system picks,
// answers each request with the reply scripted for its target, and records
// every request it received: method, target, headers in order and body.
// One request per connection, each connection on its own thread.
//
//   auto server = TestHttpsServer::start();
//   (*server)->on("/api/login", {.status = 200, .body = R"({"token":"t"})"});
//   (*server)->on("/old", {.status = 302, .headers = {{"Location", (*server)->url("/new", "localhost")}}});
//   (*server)->on("/slow", {.body = std::string(1000, 'x'), .cut_after = 10, .stall = true});
//   http::send({.url = (*server)->url("/api/login")}, {}, {.ca_file = (*server)->ca_file()});
//   auto seen = (*server)->requests();   // seen[0].header("Authorization") ...
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "platform/http/https_client.h"

namespace orvena::http::testing {

struct ScriptedReply {
  int status = 200;
  // Sent as given, then Content-Length (except for 1xx, 204 and 304) and
  // "Connection: close".
  std::vector<Header> headers;
  std::string body;
  // Sends only this many bytes of the body, the Content-Length still
  // announcing all of it, then closes the connection abruptly, or with
  // `stall` holds it open without sending anything until the server stops.
  std::optional<std::size_t> cut_after;
  bool stall = false;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::vector<Header> headers;
  std::string body;
  // The first header of that name, in any letter case.
  std::optional<std::string> header(std::string_view name) const;
};

using ReplyScript = std::function<ScriptedReply(const RecordedRequest&)>;

class TestHttpsServer {
 public:
  static Expected<std::unique_ptr<TestHttpsServer>> start();
  // Stops listening, releases stalled connections and joins every thread.
  ~TestHttpsServer();
  TestHttpsServer(const TestHttpsServer&) = delete;
  TestHttpsServer& operator=(const TestHttpsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>"; the certificate also names "localhost".
  std::string origin(std::string_view host = "127.0.0.1") const;
  std::string url(std::string_view target, std::string_view host = "127.0.0.1") const;
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // The reply to every later request for exactly this target, whatever its
  // method; a target without a script gets 404.
  void on(std::string target, ScriptedReply reply);
  void on(std::string target, ReplyScript script);
  std::vector<RecordedRequest> requests() const;

 private:
  TestHttpsServer() = default;
  void accept_loop();
  void serve(int fd);
  ScriptedReply reply_for(const RecordedRequest& request);
  // Blocks until the server stops.
  void wait_for_stop();

  std::uint16_t port_ = 0;
  std::filesystem::path folder_;
  std::filesystem::path ca_file_;
  void* tls_context_ = nullptr;  // SSL_CTX, kept out of this header
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  std::thread acceptor_;

  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::map<std::string, ReplyScript> scripts_;
  std::vector<RecordedRequest> requests_;
  std::set<int> open_fds_;
  std::vector<std::thread> connections_;
};

}  // namespace orvena::http::testing
