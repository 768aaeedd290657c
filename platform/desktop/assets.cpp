/*
 * Turns a request path into the bytes and headers of an embedded asset. serve_asset drives the
 * steps: resolve_asset_key decodes the path and picks a table key, brotli_decompress unpacks that
 * entry, and mime_type_for names its type by suffix. The functions keep no state between calls,
 * and failures come back as values.
 */
#include "platform/desktop/assets.h"

#include <brotli/decode.h>

namespace orvena::desktop {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A malformed escape stays as it is, as a browser would leave it.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two more characters must follow: "%20" passes at index 0 since 2 < 3, while "%2" is kept
    // literally.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // For "%20" this is 2 * 16 + 0 = 32, a space.
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

// Decoding comes first, so an escaped slash is trimmed like a plain one.
std::optional<std::string> resolve_asset_key(const AssetTable& table, std::string_view request_path) {
  std::string path = percent_decode(request_path);
  if (ends_with(path, "/")) path.pop_back();
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";

  // The order is the priority: "docs" tries /docs, /docs.html, /docs/index.html, then /index.html.
  for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    std::string key = "/" + candidate;
    if (table.contains(key)) return key;
  }
  return std::nullopt;
}

Expected<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return Error("Brotli decoder could not be created");
  std::vector<std::uint8_t> out;
  std::uint8_t chunk[16384];
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Each round fills at most one chunk. Truncated data ends the loop with a request for more
  // input, which the check below treats as corrupt.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = sizeof chunk;
    std::uint8_t* next_out = chunk;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.insert(out.end(), chunk, next_out);
  }
  // Freed before the result is checked, so failure does not leak the decoder.
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return Error("corrupt Brotli stream");
  return out;
}

// The suffix match is case-sensitive: "/A.PNG" gets the generic type.
std::string_view mime_type_for(std::string_view key) {
  if (ends_with(key, ".html")) return "text/html";
  if (ends_with(key, ".js")) return "text/javascript";
  if (ends_with(key, ".css")) return "text/css";
  if (ends_with(key, ".png")) return "image/png";
  if (ends_with(key, ".svg")) return "image/svg+xml";
  if (ends_with(key, ".json")) return "application/json";
  return "application/octet-stream";
}

Expected<ServedAsset> serve_asset(const AssetTable& table, std::string_view csp, std::string_view request_path) {
  auto key = resolve_asset_key(table, request_path);
  if (!key) return Error("asset not found: " + std::string(request_path));
  // find cannot miss, because the key was just found in this table.
  auto bytes = brotli_decompress(table.find(*key)->second);
  if (!bytes) return Error("asset " + *key + " cannot be read", std::move(bytes).error());
  ServedAsset served{*key, std::string(mime_type_for(*key)), std::move(*bytes), std::nullopt};
  // Decided by the resolved key, not the request: "/about" served from /about.html gets the
  // policy.
  if (ends_with(*key, ".html")) served.content_security_policy = std::string(csp);
  return served;
}

}  // namespace orvena::desktop
