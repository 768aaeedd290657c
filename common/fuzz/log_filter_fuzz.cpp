// libFuzzer target: any text as ORVENA_LOG. For every target, a filter that
// reads enables the levels from some threshold up or none at all, and no
// level below its most verbose one; a value that does not read gives the
// "info" filter. Targets probed: the names the text holds and a few others.
// Seeds: common/fuzz/log_filter_corpus.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/testing/fuzz_check.h"

namespace {

using orvena::log::Filter;
using orvena::log::Level;

constexpr Level kLevels[] = {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error};

void check_levels(const Filter& filter, std::string_view target) {
  bool enabled_below = false;
  for (const Level level : kLevels) {
    const bool enabled = filter.enabled(level, target);
    ORVENA_FUZZ_CHECK(enabled || !enabled_below);
    if (enabled) ORVENA_FUZZ_CHECK(filter.most_verbose() && *filter.most_verbose() <= level);
    enabled_below = enabled;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  const std::string_view text(value.c_str());  // the environment ends it at a NUL
  std::vector<std::string_view> targets = {"", "orvena", "orvena::engine", "orvena::engine::pipeline"};
  for (std::size_t begin = 0; begin <= text.size();) {
    const std::size_t end = text.find_first_of(",=", begin);
    targets.push_back(text.substr(begin, end - begin));
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  const Filter filter = Filter::from_env_value(value.c_str());
  for (const std::string_view target : targets) check_levels(filter, target);
  if (!Filter::parse(text)) {
    for (const std::string_view target : targets) {
      ORVENA_FUZZ_CHECK(filter.enabled(Level::Info, target) && !filter.enabled(Level::Debug, target));
    }
  }
  return 0;
}
