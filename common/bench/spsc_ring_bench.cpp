// One 10 ms frame through the ring: push then pop of 480 samples.
#include <benchmark/benchmark.h>

#include <vector>

#include "common/spsc_ring.h"

namespace {

void BM_RingFrameRoundTrip(benchmark::State& state) {
  auto [producer, consumer] = orvena::make_spsc_ring<float>(4800);
  std::vector<float> frame(480, 0.5f);
  for (auto _ : state) {
    producer.push(frame);
    benchmark::DoNotOptimize(consumer.pop(frame));
  }
}
BENCHMARK(BM_RingFrameRoundTrip);

}  // namespace
