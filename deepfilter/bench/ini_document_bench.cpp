// IniDocument::parse on large texts: many keys in one section, and many
// sections of one key each (lines like "k12345 = 1", about 9 bytes a key).
#include <string>

#include <benchmark/benchmark.h>

#include "deepfilter/ini_document.h"

namespace orvena::deepfilter {
namespace {

std::string many_keys(std::size_t keys) {
  std::string text = "[df]\n";
  for (std::size_t i = 0; i < keys; ++i) text += "k" + std::to_string(i) + "=1\n";
  return text;
}

std::string many_sections(std::size_t sections) {
  std::string text;
  for (std::size_t i = 0; i < sections; ++i) text += "[s" + std::to_string(i) + "]\nk=1\n";
  return text;
}

void parse_all(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto doc = IniDocument::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_IniManyKeys(benchmark::State& state) { parse_all(state, many_keys(static_cast<std::size_t>(state.range(0)))); }
BENCHMARK(BM_IniManyKeys)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_IniManySections(benchmark::State& state) {
  parse_all(state, many_sections(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_IniManySections)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvena::deepfilter
