// libFuzzer target: any bytes as the update feed's reply, read as the updater
// reads it: the release for this platform, then its version against the
// running one. A release that reads carries text the page can show (valid
// UTF-8) and a package address and signature.
// Seeds: platform/desktop/updater/fuzz/corpus/feed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/testing/fuzz_check.h"
#include "common/utf8.h"
#include "platform/desktop/updater/semantic_version.h"
#include "platform/desktop/updater/update_feed.h"

namespace {

bool valid_utf8(std::string_view text) { return orvena::utf8_lossy(text) == text; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvena::desktop::updater;
  const auto release = parse_update_feed(std::string_view(reinterpret_cast<const char*>(data), size), "linux-x86_64");
  if (!release) return 0;
  ORVENA_FUZZ_CHECK(valid_utf8(release->version) && valid_utf8(release->url) && valid_utf8(release->signature));
  ORVENA_FUZZ_CHECK(!release->notes || valid_utf8(*release->notes));
  ORVENA_FUZZ_CHECK(!release->pub_date || valid_utf8(*release->pub_date));
  static const SemanticVersion running = *parse_semantic_version("0.3.4");
  if (const auto version = parse_semantic_version(release->version)) {
    ORVENA_FUZZ_CHECK((*version <=> running) == (0 <=> (running <=> *version)));
  }
  return 0;
}
