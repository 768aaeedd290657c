// Rate conversion per 10 ms, and the sinc inner loop per version.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "engine/detail/sinc_dot.h"
#include "engine/resample.h"

namespace orvena::engine {
namespace {

// Each sample is taken at time i / rate, so the pitch stays at 440 Hz for whatever rate is passed;
// the peak is 0.5.
std::vector<float> tone(std::size_t n, double rate) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * i / rate));
  return s;
}

// Arguments: input rate, output rate; one call converts 10 ms of input.
void BM_StreamResampler10ms(benchmark::State& state) {
  const auto in_rate = static_cast<std::uint32_t>(state.range(0));
  const auto out_rate = static_cast<std::uint32_t>(state.range(1));
  // 10 ms of input: 441 samples at 44100 Hz, 160 at 16000 Hz.
  const std::size_t chunk = in_rate / 100;
  auto resampler = std::move(StreamResampler::create(in_rate, out_rate, chunk)).value();
  const auto input = tone(chunk, in_rate);
  std::vector<float> out;
  // Reserved outside the timed loop to keep allocation out of the figures. The steepest pair
  // below, 16000 to 48000, turns 160 samples into about 480, and 640 are reserved.
  out.reserve(4 * chunk);
  for (auto _ : state) {
    out.clear();
    resampler.process(input, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_StreamResampler10ms)->Args({44100, 48000})->Args({48000, 44100})->Args({16000, 48000})->Args({48000, 48000});

// The output stage's converter under drift control: 480 samples at 48 kHz
// with the ratio moving every call.
void BM_StreamResamplerDrifting(benchmark::State& state) {
  auto resampler = std::move(StreamResampler::create(48000, 48000, 480)).value();
  static_cast<void>(resampler.engage({}));
  const auto input = tone(480, 48000);
  std::vector<float> out;
  out.reserve(2048);
  int n = 0;
  for (auto _ : state) {
    out.clear();
    // The ratio steps from 1.00001 up to 1.00009, then falls back to exactly 1.0 on every tenth
    // call.
    resampler.set_relative_ratio(1.0 + 1e-5 * (++n % 10));
    resampler.process(input, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_StreamResamplerDrifting);

// 480 outputs in order of sub-filter, as one chunk at 44.1 → 48 kHz gives.
void BM_SincDotBatch(benchmark::State& state, detail::SincDotBatch version) {
  // A null pointer marks a version this processor can't run; it must be caught before the call in
  // the loop.
  if (version == nullptr) {
    state.SkipWithError("not supported by this processor");
    return;
  }
  std::vector<float> table(260 * detail::kSincTaps + 16, 0.5f), input(1024, 0.25f), out(480);
  // Moves the start up to the next 64-byte boundary. With an address 16 bytes past one, 64 - 16 =
  // 48 bytes, or 12 floats. The outer modulo turns a full 64 into 0, and the 16 spare floats in
  // the table cover the largest shift, 15.
  const float* rows = table.data() + (64 - reinterpret_cast<std::uintptr_t>(table.data()) % 64) % 64 / 4;
  std::vector<std::int64_t> positions(480);
  std::vector<std::uint32_t> targets(480);
  for (std::uint32_t k = 0; k < 480; ++k) {
    // Fixed point: the input index sits above bit 32, the sub-filter in bits 24 to 31, and the
    // fraction below. For k = 240 that is index 304, sub-filter 128 and half of the fraction's
    // range. Sub-filters run from 0 to 255.
    positions[k] = std::int64_t{k + 64} << 32 | std::int64_t{k * 256 / 480} << 24 | 0x800000;
    targets[k] = k;
  }
  const detail::SincOutputs outputs{input.data(), positions.data(), targets.data(), 480};
  for (auto _ : state) {
    version(outputs, rows, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK_CAPTURE(BM_SincDotBatch, reference, &detail::sinc_dot_batch_reference);
// Called here, at registration, to obtain the function pointer, while the reference version is
// passed by address.
BENCHMARK_CAPTURE(BM_SincDotBatch, avx2, detail::sinc_dot_batch_avx2());
BENCHMARK_CAPTURE(BM_SincDotBatch, avx512, detail::sinc_dot_batch_avx512());

}  // namespace
}  // namespace orvena::engine
