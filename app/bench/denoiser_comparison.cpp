#include "app/bench/denoiser_comparison.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "engine/chain.h"
#include "engine/denoise/factory.h"
#include "engine/engine.h"
#include "platform/audioserver/sound_server_microphone.h"
#include "platform/coreaudio/pulse/testing/hal_units.h"
#include "platform/coreaudio/pulse/testing/test_streams.h"
#include "platform/coreaudio/sim/voice_sample.h"

namespace orvena::bench {
namespace {

namespace pt = coreaudio::pulse::testing;
constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFrame = engine::Chain::kFrameSize;
// Both chains start from nothing at different moments; after this long their
// states (normalisation, recurrent networks, gain control) have forgotten it.
constexpr double kSettleSeconds = 8.0;

// The engine's microphone chain, frame by frame, as its pipeline runs it
// (processing on, strength High, no Voice Lock).
std::vector<float> clean_offline(const std::vector<float>& input) {
  engine::Chain chain(engine::create_denoise_engine());
  chain.apply_config(engine::PipelineConfig{});
  std::vector<float> output(input.size() / kFrame * kFrame);
  std::array<float, kFrame> frame{};
  for (std::size_t start = 0; start + kFrame <= input.size(); start += kFrame) {
    std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(start), kFrame, frame.begin());
    float power = 0.0f;
    for (float x : frame) power += x * x;
    const engine::AttenuationLimit adaptive = chain.adaptive().update(std::sqrt(power / kFrame));
    chain.process_frame(frame, engine::attenuation_for(engine::Strength::High, adaptive), nullptr);
    std::copy(frame.begin(), frame.end(), output.begin() + static_cast<std::ptrdiff_t>(start));
  }
  return output;
}

// The first channel of an interleaved recording.
std::vector<float> first_channel(const std::vector<float>& interleaved, std::size_t channels) {
  std::vector<float> mono(interleaved.size() / channels);
  for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = interleaved[i * channels];
  return mono;
}

// The lag (in samples, `later` behind `earlier`) within [low, high) where the
// two agree best over `length` samples from `at` in `later`, and how well.
std::pair<std::int64_t, double> best_lag(const std::vector<float>& earlier, const std::vector<float>& later,
                                         std::int64_t at, std::int64_t length, std::int64_t low, std::int64_t high) {
  std::pair<std::int64_t, double> best{0, -1.0};
  for (std::int64_t lag = low; lag < high; ++lag) {
    if (at - lag < 0 || at - lag + length > static_cast<std::int64_t>(earlier.size()) ||
        at + length > static_cast<std::int64_t>(later.size())) {
      continue;
    }
    double dot = 0.0, e = 0.0, l = 0.0;
    for (std::int64_t i = 0; i < length; ++i) {
      const double a = earlier[static_cast<std::size_t>(at - lag + i)];
      const double b = later[static_cast<std::size_t>(at + i)];
      dot += a * b;
      e += a * a;
      l += b * b;
    }
    const double correlation = dot / std::sqrt(std::max(e * l, 1e-30));
    if (correlation > best.second) best = {lag, correlation};
  }
  return best;
}

double level_db(double energy) { return 10.0 * std::log10(std::max(energy, 1e-30)); }

}  // namespace

int compare_with_offline(pt::TestServer& server, const pt::TestMicrophone& microphone, double seconds) {
  pt::TestPlayer player(server.control(), microphone.feed_sink, coreaudio::sim::make_voice_with_noise(kRate, 17.3),
                        kRate, 1);
  pt::HalCapture input(pt::find_hal_device("Test Microphone", true), 1);
  pt::TestRecorder published(server.control(), audioserver::SoundServerMicrophone::kSourceName, kRate, 2);
  // The engine's own input, from its first cycle on: the capture starts
  // first, so every cycle the engine sees is in it, on the same 480-frame
  // cycles, which makes the offline frames fall where the engine's fall.
  if (input.start() != 0) {
    std::printf("cannot record the engine's input\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  engine::Engine engine(engine::EngineSettings{.strength = 2});
  if (auto started = engine.start(); !started) {
    std::printf("engine: %s\n", started.error().chain().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto& m = *engine.metrics;
  std::printf("engine: underruns %llu, trims %llu, inserted %llu frames, lost %llu frames, device glitches %llu; "
              "its estimate %.1f ms\n",
              static_cast<unsigned long long>(m.underruns.load()), static_cast<unsigned long long>(m.trims.load()),
              static_cast<unsigned long long>(m.inserted_frames.load()),
              static_cast<unsigned long long>(m.lost_frames.load()),
              static_cast<unsigned long long>(m.device_glitches.load()), m.latency_us.load() / 1000.0);
  engine.stop();
  (void)input.stop();

  const std::vector<float> heard = input.samples();
  const std::vector<float> recorded = first_channel(published.samples(), 2);
  const auto input_first = input.first_frame_ns();
  const auto recorded_first = published.first_frame_us();
  if (!input_first || !recorded_first || recorded.size() < kRate * 4) {
    std::printf("too little was recorded\n");
    return 1;
  }
  const std::vector<float> cleaned = clean_offline(heard);

  // Where the published recording's clock puts the engine's input, then the
  // sample-exact lag around it (the recorders date their first frames only
  // to a few milliseconds).
  const double offset_samples =
      (static_cast<double>(*recorded_first) * 1e3 - static_cast<double>(*input_first)) * kRate / 1e9;
  const auto at = static_cast<std::int64_t>(recorded.size()) - 2 * kRate;
  // In the recording's index: `later` index i holds offline index i - lag.
  const auto guess = static_cast<std::int64_t>(std::llround(-offset_samples));
  const auto [lag, correlation] = best_lag(cleaned, recorded, at, kRate, guess, guess + kRate / 4);
  const double delay_ms = (static_cast<double>(lag) + offset_samples) * 1000.0 / kRate;
  std::printf("delay engine input -> recording of \"ORVENA Microphone\", with DeepFilterNet: %.1f ms "
              "(correlation with the offline result %.4f)\n",
              delay_ms, correlation);
  // The offline chain's own delay against its input.
  const auto [chain_lag, chain_correlation] =
      best_lag(heard, cleaned, static_cast<std::int64_t>(cleaned.size()) - 2 * kRate, kRate, 0, 4000);
  std::printf("offline chain: output %lld samples (%.2f ms) behind its input (correlation %.3f); the denoiser says "
              "1440 and the limiter 72\n",
              static_cast<long long>(chain_lag), chain_lag * 1000.0 / kRate, chain_correlation);

  // Second by second, once both have settled: the difference against the
  // offline result.
  const auto engine_start_in_input = static_cast<std::int64_t>(
      std::max(0.0, (static_cast<double>(heard.size()) / kRate - seconds) * kRate));
  std::size_t seconds_compared = 0, seconds_differing = 0;
  double worst = -300.0;
  for (std::int64_t begin = engine_start_in_input + static_cast<std::int64_t>(kSettleSeconds * kRate) + lag;
       begin + kRate <= static_cast<std::int64_t>(recorded.size()); begin += kRate) {
    if (begin - lag < 0 || begin - lag + kRate > static_cast<std::int64_t>(cleaned.size())) continue;
    double difference = 0.0, signal = 0.0;
    for (std::int64_t i = begin; i < begin + kRate; ++i) {
      const double a = cleaned[static_cast<std::size_t>(i - lag)];
      const double b = recorded[static_cast<std::size_t>(i)];
      difference += (a - b) * (a - b);
      signal += a * a;
    }
    const double db = level_db(difference) - level_db(signal);
    ++seconds_compared;
    if (db > -40.0) ++seconds_differing;
    worst = std::max(worst, db);
  }
  std::printf("real time against offline, second by second after %.0f s: %zu compared, %zu differ by more than "
              "-40 dB, worst %.1f dB\n",
              kSettleSeconds, seconds_compared, seconds_differing, worst);
  return 0;
}

}  // namespace orvena::bench
