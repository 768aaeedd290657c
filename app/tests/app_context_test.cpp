/*
 * Checks that the application context is built in full from the compiled-in configuration record
 * and page assets, and that a record with a malformed version or an empty window label is refused.
 * The icon and the page files carried in the program are also compared with their sources, found
 * through ORVENA_TEST_DATA; without that variable those two tests fail at once.
 */
#include "app/app_context.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "app/page_assets.h"

namespace orvena::app {
namespace {

TEST(AppContext, FromTheCompiledRecord) {
  auto context = build_app_context(page_assets());
  ASSERT_TRUE(context) << context.error().message();
  EXPECT_EQ(context->identifier, "com.orvena.desktop");
  EXPECT_EQ(context->package.name, "ORVENA");
  // The version is pinned both parsed and as text, so a change of version in the record has to be
  // made in both lines.
  EXPECT_EQ(context->package.version, (desktop::SemanticVersion{0, 3, 4}));
  EXPECT_EQ(context->package.version_text, "0.3.4");
  ASSERT_EQ(context->windows.size(), 1u);
  const desktop::WindowConfig& main = context->windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.start_page, "index.html");
  EXPECT_EQ(main.title, "ORVENA");
  // Width, height, least width, least height. With the greatest width also 380, "resizable" leaves
  // only the height free, from 480 upwards with no maximum.
  EXPECT_EQ(std::vector<int>({main.width, main.height, main.min_width, main.min_height}),
            std::vector<int>({380, 760, 380, 480}));
  EXPECT_EQ(main.max_width, 380);
  EXPECT_FALSE(main.max_height.has_value());
  EXPECT_FALSE(main.visible);
  EXPECT_TRUE(main.resizable);
  EXPECT_EQ(context->content_security_policy,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "connect-src ipc:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
  EXPECT_EQ(context->permissions.windows, std::vector<std::string>{"main"});
  EXPECT_EQ(context->permissions.builtins,
            (std::vector<std::string>{"event.listen", "event.unlisten", "app.version", "window.show"}));
  ASSERT_EQ(context->updater.endpoints.size(), 1u);
  EXPECT_EQ(context->updater.endpoints[0], "/update/{{target}}/{{arch}}/{{current_version}}");
  EXPECT_EQ(context->updater.public_key.size(), 152u);
  EXPECT_EQ(context->bridge_scripts.size(), 3u);
}

// The windows' default icon is the packaging's 32 x 32 icon, carried decoded.
TEST(AppContext, CarriesTheSmallIconDecodedForTheWindow) {
  const char* root = std::getenv("ORVENA_TEST_DATA");
  ASSERT_NE(root, nullptr);
  auto context = build_app_context(page_assets());
  ASSERT_TRUE(context) << context.error().message();
  ASSERT_TRUE(context->default_window_icon.has_value());
  const desktop::Rgba& icon = *context->default_window_icon;
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  // 32 x 32 pixels at four bytes each: 4096.
  EXPECT_EQ(icon.pixels.size(), 4096u);

  std::ifstream file(std::string(root) + "/app/icons/32x32.png", std::ios::binary);
  const std::vector<std::uint8_t> png{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  auto committed = desktop::decode_png(png);
  ASSERT_TRUE(committed) << committed.error().message();
  EXPECT_TRUE(icon == *committed) << "the program carries an icon other than app/icons/32x32.png";
}

TEST(AppContext, RefusesWhatDoesNotParse) {
  AppConfigRecord record = app_config_record();
  // Too few parts, too many, a prefix, a leading zero, a part that is no number, and nothing at
  // all.
  for (const char* version : {"0.3", "0.3.4.1", "v0.3.4", "0.03.4", "0.3.x", ""}) {
    record.version = version;
    EXPECT_FALSE(build_app_context(record, {})) << version;
  }
  // Starts from a fresh record: the loop leaves an empty version behind, which would be refused by
  // itself and hide whether the empty window label is.
  record = app_config_record();
  record.permission_windows = {""};
  EXPECT_FALSE(build_app_context(record, {}));
}

TEST(PageAssets, TheFourFilesAsTheyAreInTheSourceTree) {
  const char* root = std::getenv("ORVENA_TEST_DATA");
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(page_assets().size(), 4u);
  for (const char* key : {"/app.js", "/index.html", "/img/orvena.png", "/style.css"}) {
    std::ifstream file(std::string(root) + "/ui" + key, std::ios::binary);
    const std::string source{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    auto served = desktop::serve_asset(page_assets(), "csp", key);
    ASSERT_TRUE(served) << key;
    EXPECT_EQ(std::string(served->bytes.begin(), served->bytes.end()), source) << key;
    // The carried form need not be the served bytes, but it may be at most 15 bytes longer than
    // the source file.
    EXPECT_LT(page_assets().at(key).size(), source.size() + 16) << key;
  }
}

}  // namespace
}  // namespace orvena::app
