// The program's HTTPS client. Every call is one request made with a client of
// its own (no connection outlives it) over TLS whose server certificate is
// always verified, against the system's roots or the CA file of the settings.
// Only https addresses are reached. Redirects are followed here, not by
// libcurl, so that each hop can be checked: at most `max_redirects`, https
// only, `Authorization` never carried to the next hop, and a request body
// never carried to another origin (scheme, host and port) than the first
// request's: such a redirect is refused. The request sends
// the headers the caller names and none of its own beyond Host and
// Content-Length. The total time-out covers every hop, the whole body
// included.
//
//   http::Request request{.method = "POST", .url = base + "/api/login",
//                         .headers = {{"Content-Type", "application/json"}},
//                         .body = R"({"email":"a@b.c","password":"…"})"};
//   http::Outcome outcome = http::send(request, http::Limits{}, settings);
//   if (auto* failure = std::get_if<http::TransportFailure>(&outcome)) show(failure->message);
//   else if (std::get<http::Response>(outcome).status / 100 == 2) use(std::get<http::Response>(outcome).body);
//
// A large body is handed to a writer as it arrives instead of being held:
//
//   http::send(request, limits, settings, [&](std::string_view chunk) { return append(file, chunk); });
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvena::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  // Sent as it is; none: the request has no body.
  std::optional<std::string> body;
};

struct Limits {
  std::chrono::milliseconds connect_timeout{5000};
  // From the start of the first hop to the last byte of the final body.
  std::chrono::milliseconds total_timeout{15000};
  int max_redirects = 5;
  // A longer body ends the request as a transport failure.
  std::optional<std::size_t> max_body_bytes;
  // Bytes reserved for the body before the first one arrives, so that a
  // large body of the expected size is read without reallocating.
  std::size_t reserve_body_bytes = 0;
  // A body that delivers no byte for this long ends the request (for long
  // downloads, whose total time-out is generous).
  std::optional<std::chrono::seconds> stall_timeout;
};

struct ClientSettings {
  // PEM certificates of the authorities to trust instead of the system's.
  std::optional<std::filesystem::path> ca_file;
};

// A final response, whatever its status.
struct Response {
  int status = 0;
  // Empty when a body writer took it.
  std::string body;
};

// No response: name lookup, connection, TLS, time-out, malformed response,
// a refused or excessive redirect, a body over the limit.
struct TransportFailure {
  std::string message;
  // The body went over `Limits::max_body_bytes` (the rest was not read).
  bool body_too_large = false;
};

using Outcome = std::variant<Response, TransportFailure>;

// Takes each chunk of a body as it arrives; false ends the request as a
// transport failure.
using BodyWriter = std::function<bool(std::string_view chunk)>;

Outcome send(const Request& request, const Limits& limits = {}, const ClientSettings& settings = {});

// As above, but the body of a 2xx response goes to `write_body` (within
// `Limits::max_body_bytes`) and the bodies of other responses are read and
// dropped: nothing of the body is held in memory.
Outcome send(const Request& request, const Limits& limits, const ClientSettings& settings,
             const BodyWriter& write_body);

}  // namespace orvena::http
