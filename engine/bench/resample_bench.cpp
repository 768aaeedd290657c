// Rate conversion per 10 ms, and the sinc inner loop per version.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "engine/detail/sinc_dot.h"
#include "engine/resample.h"

namespace orvena::engine {
namespace {

std::vector<float> tone(std::size_t n, double rate) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * i / rate));
  return s;
}

// Arguments: input rate, output rate; one call converts 10 ms of input.
void BM_StreamResampler10ms(benchmark::State& state) {
  const auto in_rate = static_cast<std::uint32_t>(state.range(0));
  const auto out_rate = static_cast<std::uint32_t>(state.range(1));
  const std::size_t chunk = in_rate / 100;
  auto resampler = std::move(StreamResampler::create(in_rate, out_rate, chunk)).value();
  const auto input = tone(chunk, in_rate);
  std::vector<float> out;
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
    resampler.set_relative_ratio(1.0 + 1e-5 * (++n % 10));
    resampler.process(input, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_StreamResamplerDrifting);

void BM_SincDotCubic(benchmark::State& state, detail::SincDotCubic version) {
  if (version == nullptr) {
    state.SkipWithError("not supported by this processor");
    return;
  }
  std::vector<float> input(detail::kSincTaps, 0.25f), filters(4 * detail::kSincTaps, 0.5f);
  const float weights[4] = {-0.0625f, 0.5625f, 0.5625f, -0.0625f};
  for (auto _ : state) {
    benchmark::DoNotOptimize(version(input.data(), filters.data(), weights));
  }
}
BENCHMARK_CAPTURE(BM_SincDotCubic, reference, &detail::sinc_dot_cubic_reference);
BENCHMARK_CAPTURE(BM_SincDotCubic, avx2, detail::sinc_dot_cubic_avx2());
BENCHMARK_CAPTURE(BM_SincDotCubic, avx512, detail::sinc_dot_cubic_avx512());

}  // namespace
}  // namespace orvena::engine
