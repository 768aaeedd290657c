// What a log record costs the thread that makes it: a disabled one, and the
// clipping warning of the pipeline thread written directly (formatted, under
// the logger's lock, written and flushed) or handed to the logging thread.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "common/log.h"
#include "common/realtime_log.h"

namespace {

using namespace orvena;

// The standard-output sink's work, into /dev/null.
class DevNullSink final : public log::Sink {
 public:
  DevNullSink() : file_(std::fopen("/dev/null", "w")) {}
  ~DevNullSink() override { std::fclose(file_); }
  void write(const log::Record& record) override {
    std::string line = log::format_line(record, false);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
  }

 private:
  std::FILE* file_;
};

// The program's logging: one sink for the process and the logging thread.
void install_once() {
  static const bool installed = [] {
    return static_cast<bool>(log::install(std::make_shared<DevNullSink>(), log::Filter::from_env_value("info")));
  }();
  benchmark::DoNotOptimize(installed);
}

void BM_DisabledTraceRecord(benchmark::State& state) {
  install_once();
  for (auto _ : state) {
    ORVENA_TRACE("orvena_engine::pipeline", "frame", orvena::log::field("n", 1));
  }
}
BENCHMARK(BM_DisabledTraceRecord);

std::string format_fixed(float value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, static_cast<double>(value));
  return buffer;
}

void BM_ClippingWarningWrittenDirectly(benchmark::State& state) {
  install_once();
  float peak = 1.0f;
  for (auto _ : state) {
    ORVENA_WARN("orvena_deepfilter", "Possible clipping detected (" + format_fixed(peak, 3) + ").");
    peak += 1e-6f;
  }
}
BENCHMARK(BM_ClippingWarningWrittenDirectly);

// The queue is emptied (outside the timing) every 128 records, so every
// record is taken: the cost is the push itself.
void BM_ClippingWarningQueued(benchmark::State& state) {
  install_once();
  float peak = 1.0f;
  int pushed = 0;
  for (auto _ : state) {
    ORVENA_RT_WARN("orvena_deepfilter", "Possible clipping detected ({}).", log::rt_fixed(peak, 3));
    peak += 1e-6f;
    if (++pushed % 128 == 0) {
      state.PauseTiming();
      log::flush_realtime_log();
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_ClippingWarningQueued);

}  // namespace
