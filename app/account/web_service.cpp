/*
 * Takes the service's origin and optional CA file from build-time macros, and turns a method,
 * path, token and JSON body into one HTTP exchange.
 */
#include "app/account/web_service.h"

#include <variant>

namespace orvena::app {

std::string service_base_url() { return ORVENA_SERVICE_BASE_URL; }

WebService release_web_service() {
  WebService service;
  service.base_url = service_base_url();
  if (const std::string_view ca_file = ORVENA_SERVICE_CA_FILE; !ca_file.empty()) {
    service.client.ca_file = std::filesystem::path(ca_file);
  }
  return service;
}

http::Outcome call_service(const WebService& service, std::string_view method, std::string_view path,
                           const std::optional<std::string>& token, const std::optional<std::string>& json_body) {
  http::Request request;
  request.method = std::string(method);
  request.url = service.base_url + std::string(path);
  if (token) request.headers.push_back({"Authorization", "Bearer " + *token});
  // Presence decides, not length: an empty string still sends the Content-Type header.
  if (json_body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = *json_body;
  }
  return http::send(request, service.limits, service.client);
}

bool succeeded(const http::Outcome& outcome) {
  // The pointer is null when the outcome holds no response, so a transport failure also gives
  // false.
  const auto* response = std::get_if<http::Response>(&outcome);
  return response != nullptr && response->status >= 200 && response->status <= 299;
}

}  // namespace orvena::app
