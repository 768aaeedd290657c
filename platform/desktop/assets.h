// The page's files, stored in the program Brotli-compressed, and how a
// request path finds one: percent-escapes decoded, one trailing "/" and the
// leading "/" dropped, "" meaning "index.html"; a missing path falls back to
// path + ".html", path + "/index.html", then "index.html". Lookups only ever
// go to the table, never to the file system.
//
//   AssetTable table{{"/index.html", compressed_index}};
//   auto served = serve_asset(table, csp, "/");   // index.html, with the CSP header
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orvena::desktop {

// Request path ("/index.html") → compressed bytes, which live as long as the
// program (embedded data).
using AssetTable = std::map<std::string, std::span<const std::uint8_t>, std::less<>>;

// The table key a request path is served from, or nothing when even the
// "index.html" fallback is missing.
std::optional<std::string> resolve_asset_key(const AssetTable& table, std::string_view request_path);

Expected<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> compressed);

struct ServedAsset {
  std::string key;
  std::string mime_type;
  std::vector<std::uint8_t> bytes;
  // Set on documents (".html"): the Content-Security-Policy header.
  std::optional<std::string> content_security_policy;
};

Expected<ServedAsset> serve_asset(const AssetTable& table, std::string_view csp, std::string_view request_path);

std::string_view mime_type_for(std::string_view key);

}  // namespace orvena::desktop
