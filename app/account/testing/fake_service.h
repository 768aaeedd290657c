// Test support: the web service faked by a loopback HTTPS server whose
// authority is made at test time, the program's settings pointed at it (its
// origin and CA file; verification stays on), and a fresh configuration
// folder with the account state over it.
//
//   FakeService fake;
//   fake.server->on("/api/login", {.status = 200, .body = R"({"token":"t0k"})"});
//   auto status = account_login(fake.account, fake.service, "a@b.c", "pw");
//   fake.server->requests()[0].body   // {"email":"a@b.c","password":"pw"}
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/account/account_state.h"
#include "app/account/web_service.h"
#include "app/account/web_service_reports.h"
#include "platform/http/testing/test_https_server.h"

namespace orvena::app::testing {

using http::testing::RecordedRequest;
using http::testing::ScriptedReply;
using http::testing::TestHttpsServer;

class FakeService {
 public:
  FakeService() {
    auto started = TestHttpsServer::start();
    if (!started) ADD_FAILURE() << started.error().chain();
    server = std::move(*started);
    service.base_url = server->origin();
    service.client.ca_file = server->ca_file();
    char pattern[] = "/tmp/orvena_account_test_XXXXXX";
    root_ = ::mkdtemp(pattern);
    account = std::make_unique<AccountState>(config_dir(), std::nullopt);
  }
  ~FakeService() { std::filesystem::remove_all(root_); }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::filesystem::path root() const { return root_; }
  std::filesystem::path config_dir() const { return root_ / "config"; }
  std::filesystem::path account_file() const { return config_dir() / "account.json"; }

  // The requests the server has seen so far, waiting (in real time, with a
  // bound that only stops a broken run from hanging) until there are `count`.
  std::vector<RecordedRequest> wait_for_requests(std::size_t count) const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<RecordedRequest> seen = server->requests();
    while (seen.size() < count && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      seen = server->requests();
    }
    return seen;
  }

  void sign_in(std::string token = "t0k", std::string email = "user@example.com") {
    std::lock_guard lock(account->stored_mutex);
    account->stored = StoredAccount{std::move(token), std::move(email)};
  }

  std::unique_ptr<TestHttpsServer> server;
  WebService service;
  std::unique_ptr<AccountState> account;

 private:
  std::filesystem::path root_;
};

// An https origin on a loopback port that refuses every connection: the port
// is bound, so nobody else takes it, but never listened on.
class RefusingOrigin {
 public:
  RefusingOrigin() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot bind a loopback port";
    }
    origin_ = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  ~RefusingOrigin() { ::close(fd_); }
  RefusingOrigin(const RefusingOrigin&) = delete;
  RefusingOrigin& operator=(const RefusingOrigin&) = delete;

  const std::string& origin() const { return origin_; }

 private:
  int fd_ = -1;
  std::string origin_;
};

// Posts each report from a thread of its own, as the program does, but joins
// them all when it goes: no request outlives the test.
class JoinedPosts {
 public:
  JoinedPosts() = default;
  ~JoinedPosts() {
    for (std::thread& thread : threads_) thread.join();
  }
  JoinedPosts(const JoinedPosts&) = delete;
  JoinedPosts& operator=(const JoinedPosts&) = delete;

  WebServiceReports::Poster poster() {
    return [this](std::function<void()> job) {
      std::lock_guard lock(mutex_);
      threads_.emplace_back(std::move(job));
    };
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

inline std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  return std::string{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The permission bits of a file; -1 when it does not exist.
inline int file_mode(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return -1;
  return static_cast<int>(status.st_mode & 07777);
}

// The headers of a request as "Name: value" lines, in order.
inline std::vector<std::string> header_lines(const RecordedRequest& request) {
  std::vector<std::string> lines;
  for (const http::Header& header : request.headers) lines.push_back(header.name + ": " + header.value);
  return lines;
}

}  // namespace orvena::app::testing
