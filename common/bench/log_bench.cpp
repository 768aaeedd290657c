// What a disabled log record costs at a call site.
#include <benchmark/benchmark.h>

#include "common/log.h"

namespace {

void BM_DisabledTraceRecord(benchmark::State& state) {
  orvena::log::ScopedCapture capture("info");
  for (auto _ : state) {
    ORVENA_TRACE("orvena_engine::pipeline", "frame", orvena::log::field("n", 1));
  }
}
BENCHMARK(BM_DisabledTraceRecord);

}  // namespace
