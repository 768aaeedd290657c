// Cost of one I/O cycle of each device through the loaded plug-in: the output
// device's WriteMix and the microphone's ReadInput, at typical buffer sizes.
#include <benchmark/benchmark.h>

#include <vector>

#include "driver/driver_test_support.h"

namespace orvena::driver {
namespace {

// Times one write and one read per iteration on a shared timeline. The write goes one buffer ahead
// of `now` and the read one buffer behind it, so a read returns what was written two iterations
// earlier: with 480 frames, the third pass has now = 960 and reads time 480, which the first pass
// wrote.
void BM_WriteMixThenReadInput(benchmark::State& state) {
  testing::LoadedDriver loaded;
  const auto driver = loaded.driver;
  const auto frames = static_cast<UInt32>(state.range(0));
  (*driver)->StartIO(driver, 5, 0);
  (*driver)->StartIO(driver, 2, 0);
  std::vector<float> out(2 * static_cast<std::size_t>(frames), 0.25f);
  std::vector<float> in(2 * static_cast<std::size_t>(frames));
  AudioServerPlugInIOCycleInfo cycle{};
  Float64 now = 0;
  for (auto _ : state) {
    cycle.mOutputTime.mSampleTime = now + frames;
    cycle.mInputTime.mSampleTime = now - frames;
    (*driver)->DoIOOperation(driver, 5, 4, 0, kAudioServerPlugInIOOperationWriteMix, frames, &cycle, out.data(),
                             nullptr);
    (*driver)->DoIOOperation(driver, 2, 3, 0, kAudioServerPlugInIOOperationReadInput, frames, &cycle, in.data(),
                             nullptr);
    benchmark::DoNotOptimize(in.data());
    now += frames;
  }
  // Counts stereo frames, not cycles, so the rates of different buffer sizes compare directly.
  state.SetItemsProcessed(state.iterations() * frames);
}
// Even 4096 fits the ring: a write ends 3 x 4096 = 12288 frames after the read's start, below
// 16384.
BENCHMARK(BM_WriteMixThenReadInput)->Arg(128)->Arg(480)->Arg(512)->Arg(4096);

void BM_GetZeroTimeStamp(benchmark::State& state) {
  testing::LoadedDriver loaded;
  const auto driver = loaded.driver;
  (*driver)->StartIO(driver, 5, 0);
  // I/O is started once, outside the loop, so only the time stamp call is measured.
  Float64 sample = 0;
  UInt64 host = 0, seed = 0;
  for (auto _ : state) {
    (*driver)->GetZeroTimeStamp(driver, 5, 0, &sample, &host, &seed);
    benchmark::DoNotOptimize(sample);
  }
}
BENCHMARK(BM_GetZeroTimeStamp);

}  // namespace
}  // namespace orvena::driver
