// libFuzzer target: any bytes as the path of a page's request for one of the
// program's files. Every path is served from the table, never from anywhere
// else: the key found is in the table, and the bytes served are that file's,
// with the CSP on documents only. A path that names a key exactly gets it.
// Without "index.html" in the table a path may find nothing, and then fails.
// Seeds: platform/desktop/fuzz/corpus.
#include <brotli/encode.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/testing/fuzz_check.h"
#include "platform/desktop/assets.h"

namespace {

using namespace orvena::desktop;

constexpr std::string_view kCsp = "default-src 'self'";

std::vector<std::uint8_t> compress(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  ORVENA_FUZZ_CHECK(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                                          text.size(), reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                          out.data()));
  out.resize(size);
  return out;
}

// The page's own files, one folder with an index, a page reachable without
// its extension and a name that needs escaping.
struct Site {
  std::map<std::string, std::string> files{{"/index.html", "<p>index</p>"},     {"/app.js", "start()"},
                                           {"/style.css", "p{}"},               {"/img/orvena.png", "PNG"},
                                           {"/about.html", "<p>about</p>"},     {"/docs/index.html", "<p>docs</p>"},
                                           {"/a b%.js", "odd()"}};
  std::map<std::string, std::vector<std::uint8_t>> compressed;
  AssetTable table;
  AssetTable without_index;

  Site() {
    for (const auto& [key, text] : files) compressed[key] = compress(text);
    for (const auto& [key, bytes] : compressed) {
      table.emplace(key, bytes);
      if (key != "/index.html") without_index.emplace(key, bytes);
    }
  }
};

void check_served(const Site& site, const AssetTable& table, std::string_view path) {
  const auto key = resolve_asset_key(table, path);
  const auto served = serve_asset(table, kCsp, path);
  ORVENA_FUZZ_CHECK(key.has_value() == served.has_value());
  if (!key) return;
  ORVENA_FUZZ_CHECK(table.contains(*key) && served->key == *key);
  const std::string& text = site.files.at(*key);
  ORVENA_FUZZ_CHECK(std::string(served->bytes.begin(), served->bytes.end()) == text);
  ORVENA_FUZZ_CHECK(served->mime_type == mime_type_for(*key));
  ORVENA_FUZZ_CHECK(served->content_security_policy.has_value() == key->ends_with(".html"));
  const std::string exact = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  if (exact.find('%') == std::string::npos && table.contains(exact)) ORVENA_FUZZ_CHECK(*key == exact);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Site site;
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  ORVENA_FUZZ_CHECK(resolve_asset_key(site.table, path).has_value());
  check_served(site, site.table, path);
  check_served(site, site.without_index, path);
  return 0;
}
