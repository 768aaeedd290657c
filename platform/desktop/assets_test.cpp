/*
 * Checks asset lookup, decompression and response metadata against small sites compressed on the
 * spot. compress produces the Brotli data, Site lays it out as a table, and the tests compare
 * keys, bytes, types and policy with the plain originals.
 */
#include "platform/desktop/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>

namespace orvena::desktop {
namespace {

// Compresses in one shot. size goes in as the buffer's capacity and comes back as the length
// written, to which the buffer is then cut.
std::vector<std::uint8_t> compress(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// A small site: the four page files plus a folder with its own index and a
// page reachable without its extension.
struct Site {
  // The byte vectors stand before the table because its spans only view them: members are
  // initialised in order, and the vectors must live as long as the table is used.
  std::vector<std::uint8_t> index = compress("<p>index</p>");
  std::vector<std::uint8_t> script = compress("console.log(1)");
  std::vector<std::uint8_t> about = compress("<p>about</p>");
  std::vector<std::uint8_t> docs = compress("<p>docs</p>");
  std::vector<std::uint8_t> space = compress("x");
  AssetTable table{{"/index.html", index}, {"/app.js", script}, {"/about.html", about},
                   {"/docs/index.html", docs}, {"/a b.js", space}};
};

// Each row pairs a raw request path with the key it must resolve to.
TEST(ResolveAssetKey, NormalisesAndFallsBack) {
  const Site site;
  const struct {
    const char* request;
    const char* key;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/app.js", "/app.js"},
      {"/app.js/", "/app.js"},             // one trailing slash dropped
      {"/about", "/about.html"},           // + ".html"
      {"/docs", "/docs/index.html"},       // + "/index.html"
      {"/docs/", "/docs/index.html"},
      {"/a%20b.js", "/a b.js"},            // percent-escapes decoded
      {"/%61pp.js", "/app.js"},
      {"/missing.png", "/index.html"},     // last resort: the document
      {"/../../etc/passwd", "/index.html"},  // only the table is ever looked at
      {"/%zz", "/index.html"},             // a malformed escape stays as it is
      {"//app.js", "/index.html"},         // only one leading slash is dropped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_asset_key(site.table, c.request).value_or("<none>"), c.key) << c.request;
  }
}

// Without /index.html an unknown path has no last resort, while an exact match still works.
TEST(ResolveAssetKey, NothingWithoutTheDocumentFallback) {
  const Site site;
  AssetTable no_index{{"/app.js", site.script}};
  EXPECT_FALSE(resolve_asset_key(no_index, "/other").has_value());
  EXPECT_EQ(resolve_asset_key(no_index, "/app.js"), "/app.js");
}

// "/about" has no extension, so the type and policy seen here must come from the resolved key.
TEST(ServeAsset, DecompressesAndPutsThePolicyOnDocumentsOnly) {
  const Site site;
  const std::string csp = "default-src 'self'";

  auto document = serve_asset(site.table, csp, "/about");
  ASSERT_TRUE(document);
  EXPECT_EQ(std::string(document->bytes.begin(), document->bytes.end()), "<p>about</p>");
  EXPECT_EQ(document->mime_type, "text/html");
  EXPECT_EQ(document->content_security_policy, csp);

  auto script = serve_asset(site.table, csp, "/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(std::string(script->bytes.begin(), script->bytes.end()), "console.log(1)");
  EXPECT_EQ(script->mime_type, "text/javascript");
  EXPECT_FALSE(script->content_security_policy.has_value());
}

TEST(ServeAsset, CorruptOrTruncatedDataIsAnError) {
  const Site site;
  const std::vector<std::uint8_t> garbage{0xff, 0xff, 0xff, 0xff, 0x00, 0x12};
  // Half a stream: the decoder runs out of input and asks for more, a different failure from the
  // garbage bytes.
  const std::vector<std::uint8_t> truncated(site.index.begin(), site.index.begin() + site.index.size() / 2);
  for (const auto& bytes : {garbage, truncated}) {
    AssetTable table{{"/index.html", bytes}};
    // The lookup succeeds in both cases, so the error can only come from decompression.
    EXPECT_FALSE(serve_asset(table, "", "/"));
  }
}

TEST(BrotliDecompress, LargerThanOneChunk) {
  std::string text;
  // Gives "0,919,838," and so on. 20000 entries of at least two characters make 40000 bytes or
  // more, well over the 16384-byte chunk, so the decoder loop must go round several times and join
  // the pieces in order.
  for (int i = 0; i < 20000; ++i) text += std::to_string(i * 7919 % 1000) + ",";
  const auto packed = compress(text);
  auto unpacked = brotli_decompress(packed);
  ASSERT_TRUE(unpacked);
  EXPECT_EQ(std::string(unpacked->begin(), unpacked->end()), text);
}

}  // namespace
}  // namespace orvena::desktop
