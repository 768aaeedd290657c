/*
 * Runs an HTTPS server inside the test process that answers targets with scripted replies and
 * records what it received. start() makes the certificates, writes the authority to a temporary
 * folder, binds a loopback port and starts the accepting thread, which gives each connection a
 * thread of its own. Such a thread reads one request, records it, sends the reply and closes. One
 * mutex guards the scripts, the log, the open sockets, the connection threads and the stop flag.
 * The destructor depends on its order: flag, wake, join, then release.
 */
#include "platform/http/testing/test_https_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/http/reason_phrase.h"
#include "platform/http/testing/test_pki.h"

namespace orvena::http::testing {

namespace {

// Header names compare without regard to case. The size check keeps std::equal within `b`, and the
// casts matter because std::tolower is undefined for a negative char.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

SSL_CTX* context(void* tls_context) { return static_cast<SSL_CTX*>(tls_context); }

Expected<SSL_CTX*> make_tls_context(const TestPki& pki) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return Error("cannot create the test server's TLS context");
  BIO* certificate_bio = BIO_new_mem_buf(pki.server_certificate_pem.data(),
                                         static_cast<int>(pki.server_certificate_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(pki.server_key_pem.data(), static_cast<int>(pki.server_key_pem.size()));
  X509* certificate = PEM_read_bio_X509(certificate_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  // The certificate goes in before the key, so that OpenSSL can check that the two match. The
  // context takes its own references, so both are freed below on success as well as on failure.
  const bool ok = certificate != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, certificate) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx, key) == 1;
  X509_free(certificate);
  EVP_PKEY_free(key);
  BIO_free(certificate_bio);
  BIO_free(key_bio);
  if (!ok) {
    SSL_CTX_free(ctx);
    return Error("cannot load the test server's certificate");
  }
  return ctx;
}

bool write_all(SSL* ssl, std::string_view bytes) {
  // SSL_write takes its length as an int; sending at most 64 KiB at a time keeps the cast in range
  // for large bodies.
  constexpr std::size_t kChunk = 64 * 1024;
  while (!bytes.empty()) {
    const int n = SSL_write(ssl, bytes.data(), static_cast<int>(std::min(bytes.size(), kChunk)));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one request; nullopt when the peer goes away or sends garbage.
std::optional<RecordedRequest> read_request(SSL* ssl) {
  std::string buffer;
  char chunk[16 * 1024];
  std::size_t header_end = std::string::npos;
  // Searches the whole buffer after every read, so an end marker split over two reads is found.
  // The last read may also bring the start of the body.
  while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    const int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  RecordedRequest request;
  std::string_view head(buffer.data(), header_end);
  const std::size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  const std::size_t first_space = request_line.find(' ');
  const std::size_t second_space = request_line.find(' ', first_space + 1);
  if (first_space == std::string_view::npos || second_space == std::string_view::npos) return std::nullopt;
  request.method = request_line.substr(0, first_space);
  // For "GET /echo HTTP/1.1" the blanks are at 3 and 9, which gives 5 characters from position 4:
  // /echo.
  request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
  std::size_t content_length = 0;
  std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    Header header{std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))};
    if (same_name(header.name, "Content-Length")) content_length = std::strtoull(header.value.c_str(), nullptr, 10);
    request.headers.push_back(std::move(header));
  }
  // Starts with the body bytes that came along with the head, past the 4 bytes of the end marker;
  // the loop then reads up to Content-Length, or nothing more when none was sent.
  request.body = buffer.substr(header_end + 4);
  while (request.body.size() < content_length) {
    const int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    request.body.append(chunk, static_cast<std::size_t>(n));
  }
  return request;
}

std::string response_head(const ScriptedReply& reply) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason_phrase(reply.status)) +
                     "\r\n";
  for (const Header& header : reply.headers) head += header.name + ": " + header.value + "\r\n";
  const bool bodiless = reply.status < 200 || reply.status == 204 || reply.status == 304;
  // Announces the full size even when `cut_after` sends less: that gap is what lets the client
  // notice a cut body.
  if (!bodiless) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  return head;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const Header& candidate : headers) {
    if (same_name(candidate.name, name)) return candidate.value;
  }
  return std::nullopt;
}

Expected<std::unique_ptr<TestHttpsServer>> TestHttpsServer::start() {
  // A client that gives up mid-reply must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  auto pki = make_test_pki();
  if (!pki) return Error("cannot make the test certificates", std::move(pki).error());
  std::unique_ptr<TestHttpsServer> server(new TestHttpsServer());

  std::string folder = (std::filesystem::temp_directory_path() / "orvena-https-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return Error("cannot create the test server's folder");
  server->folder_ = folder;
  server->ca_file_ = server->folder_ / "ca.pem";
  // The temporary stream is closed at the end of the statement, so the file is complete before a
  // client can read it.
  std::ofstream(server->ca_file_) << pki->ca_certificate_pem;

  auto tls = make_tls_context(*pki);
  if (!tls) return std::move(tls).error();
  server->tls_context_ = *tls;

  server->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads it back into `address`.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (server->listen_fd_ < 0 ||
      ::bind(server->listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(server->listen_fd_, 64) != 0 ||
      ::getsockname(server->listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(server->wake_fds_, O_CLOEXEC) != 0) {
    return Error("cannot listen on 127.0.0.1", Error(std::strerror(errno)));
  }
  server->port_ = ntohs(address.sin_port);
  // Started last, since the thread reads the descriptors and the TLS context set above. The raw
  // pointer stays valid when the unique_ptr is moved, and the destructor joins the thread.
  server->acceptor_ = std::thread([raw = server.get()] { raw->accept_loop(); });
  return server;
}

TestHttpsServer::~TestHttpsServer() {
  {
    // Setting the flag and shutting down the sockets under one lock leaves no gap: accept_loop
    // either has registered a connection, which is shut down here, or sees the flag and closes it.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Wakes connections blocked in a read or a write.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stopped_.notify_all();
  if (wake_fds_[1] >= 0) (void)::write(wake_fds_[1], "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> connections;
  {
    // The accepting thread has ended, so the list no longer grows. It is swapped out and joined
    // without the lock, because each serve() takes the mutex before it ends.
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (std::thread& connection : connections) connection.join();
  for (int fd : {listen_fd_, wake_fds_[0], wake_fds_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  if (tls_context_ != nullptr) SSL_CTX_free(context(tls_context_));
  std::error_code ignored;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

std::string TestHttpsServer::origin(std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(port_);
}

std::string TestHttpsServer::url(std::string_view target, std::string_view host) const {
  return origin(host) + std::string(target);
}

void TestHttpsServer::on(std::string target, ScriptedReply reply) {
  on(std::move(target), ReplyScript([reply](const RecordedRequest&) { return reply; }));
}

void TestHttpsServer::on(std::string target, ReplyScript script) {
  std::lock_guard lock(mutex_);
  scripts_[std::move(target)] = std::move(script);
}

std::vector<RecordedRequest> TestHttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void TestHttpsServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.insert(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

ScriptedReply TestHttpsServer::reply_for(const RecordedRequest& request) {
  ReplyScript script;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the reply goes out, so a client that has its response finds its request in
    // the log.
    requests_.push_back(request);
    // The script is copied here and run outside the lock; otherwise one that calls on() or
    // requests() would block on the mutex.
    if (auto found = scripts_.find(request.target); found != scripts_.end()) script = found->second;
  }
  if (!script) {
    ScriptedReply not_found;
    not_found.status = 404;
    not_found.body = "not found";
    return not_found;
  }
  return script(request);
}

void TestHttpsServer::wait_for_stop() {
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wake-ups and a stop that came before the wait.
  stopped_.wait(lock, [this] { return stopping_; });
}

void TestHttpsServer::serve(int fd) {
  SSL* ssl = SSL_new(context(tls_context_));
  SSL_set_fd(ssl, fd);
  bool close_cleanly = false;
  // A client that rejects the certificate ends the handshake here, and no request is recorded.
  if (SSL_accept(ssl) == 1) {
    if (std::optional<RecordedRequest> request = read_request(ssl)) {
      const ScriptedReply reply = reply_for(*request);
      const std::string_view body = reply.cut_after ? std::string_view(reply.body).substr(0, *reply.cut_after)
                                                    : std::string_view(reply.body);
      if (write_all(ssl, response_head(reply)) && write_all(ssl, body)) {
        if (reply.stall) wait_for_stop();
        // A cut body ends without the TLS closing alert, like a connection that broke off.
        close_cleanly = !reply.cut_after;
      }
    }
  }
  if (close_cleanly) SSL_shutdown(ssl);
  SSL_free(ssl);
  {
    std::lock_guard lock(mutex_);
    // Removed before the close: the kernel may reuse the number at once, and the destructor would
    // then shut down an unrelated socket.
    open_fds_.erase(fd);
  }
  ::close(fd);
}

}  // namespace orvena::http::testing
