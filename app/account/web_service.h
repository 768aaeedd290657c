// The maker's web service as the program reaches it: its origin, the
// authorities trusted for its certificate and the limits of a request, and
// the conventions every account request and report follows. Each request is
// made by a client of its own (platform/http): 5 s to connect, 15 s for the
// whole exchange body included, a reply of at most 1 MiB, at most five
// redirects, https only, `Authorization` dropped on every redirect and a body
// never carried to another origin. The program sends
// `Authorization` ("Bearer " and the token) only on authenticated requests
// and `Content-Type: application/json` only with a body, nothing else.
//
//   WebService service = release_web_service();
//   http::Outcome outcome = call_service(service, "POST", "/api/login", std::nullopt, body);
//   if (!succeeded(outcome)) return Error(account_error_text(outcome));
//   std::optional<Json> reply = parse_reply<Json>(std::get<http::Response>(outcome).body);
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "platform/http/https_client.h"

namespace orvena::app {

// The service's origin set by the build (ORVENA_SERVICE_BASE_URL): scheme
// and host, no path, no trailing slash.
std::string service_base_url();

// The service answers with small JSON documents; a longer reply is no
// reply (a transport failure), so that none can fill the memory.
inline constexpr std::size_t kMaxServiceReplyBytes = std::size_t{1} << 20;

// The client's time-outs and redirects, and replies capped at kMaxServiceReplyBytes.
inline http::Limits service_limits() {
  http::Limits limits;
  limits.max_body_bytes = kMaxServiceReplyBytes;
  return limits;
}

struct WebService {
  std::string base_url;
  // The authorities that may vouch for the service (none: the system's).
  http::ClientSettings client;
  http::Limits limits = service_limits();
};

// This build's service: its origin, and the CA file of ORVENA_SERVICE_CA_FILE
// when the build names one.
WebService release_web_service();

// `method` on the origin followed by `path` (which begins with "/"), with
// the bearer token when one is given and the JSON body when one is given.
http::Outcome call_service(const WebService& service, std::string_view method, std::string_view path,
                           const std::optional<std::string>& token, const std::optional<std::string>& json_body);

// A final response with a 2xx status: a redirect that could not be followed
// (a 3xx without a `Location`) is no success.
bool succeeded(const http::Outcome& outcome);

// Exactly one JSON value, optionally followed by white space; anything else
// (a byte-order mark, trailing text, bytes that are not UTF-8, nesting deeper
// than kMaxJsonDepth) is none.
// `JsonType` is Json, or nlohmann::ordered_json to keep the members' order.
template <class JsonType>
std::optional<JsonType> parse_reply(std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  JsonType value = parse_json_value<JsonType>(body);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Compact JSON text of a value; text that is not UTF-8 is repaired rather
// than refused.
template <class JsonType>
std::string compact_json(const JsonType& value) {
  return value.dump(-1, ' ', false, JsonType::error_handler_t::replace);
}

}  // namespace orvena::app
