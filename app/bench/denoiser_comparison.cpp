#include "app/bench/denoiser_comparison.h"

#include "app/bench/thread_cpu.h"

#include <pulse/rtclock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "engine/chain.h"
#include "engine/denoise/factory.h"
#include "engine/engine.h"
#include "platform/audioserver/sound_server_microphone.h"
#include "platform/coreaudio/host_time.h"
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
// DeepFilterNet's look-ahead and the limiter's.
constexpr std::size_t kChainLatency = 1440 + engine::Limiter::kLookahead;
// The recordings' first frames are dated from this much of each.
constexpr std::size_t kDatingFrames = 10 * kRate;

// A recording into room made beforehand: the callbacks that fill it run on
// the program's audio paths (the engine's input cycles among them), so they
// copy and count, never allocate or lock. The first frame is dated as the
// recorders of test_streams.h date it, from the first seconds only: over a
// long run the two recordings' clocks part by a few parts per million, which
// would date it tens of milliseconds off; the comparison follows that drift.
class Take {
 public:
  Take(double seconds, std::uint32_t channels)
      : channels_(channels), samples_(static_cast<std::size_t>(seconds * kRate) * channels) {}

  void add(const float* interleaved, std::size_t frames, std::uint64_t arrival_ns) {
    const std::size_t used = used_.load(std::memory_order_relaxed);
    const std::size_t samples = std::min(frames * channels_, samples_.size() - used);
    std::copy_n(interleaved, samples, samples_.begin() + static_cast<std::ptrdiff_t>(used));
    const std::size_t total_frames = (used + samples) / channels_;
    const std::uint64_t first = arrival_ns - total_frames * 1'000'000'000ULL / kRate;
    const std::uint64_t dated = first_ns_.load(std::memory_order_relaxed);
    if (total_frames <= kDatingFrames && (dated == 0 || first < dated)) {
      first_ns_.store(first, std::memory_order_relaxed);
    }
    used_.store(used + samples, std::memory_order_release);
  }
  // The first channel, once the recording stopped.
  std::vector<float> mono() const {
    const std::size_t used = used_.load(std::memory_order_acquire);
    std::vector<float> out(used / channels_);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = samples_[i * channels_];
    return out;
  }
  std::uint64_t first_ns() const { return first_ns_.load(std::memory_order_relaxed); }

 private:
  std::uint32_t channels_;
  std::vector<float> samples_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::uint64_t> first_ns_{0};
};

// The engine's input device's cycles, as the engine sees them.
class HalTake {
 public:
  HalTake(AudioObjectID device, double seconds)
      : unit_(pt::make_input_unit(device, 1, {&HalTake::on_input, this})), take_(seconds, 1), buffer_(4096) {}
  ~HalTake() { dispose(); }
  bool start() { return AudioOutputUnitStart(unit_) == 0; }
  void dispose() {
    pt::dispose_unit(unit_);
    unit_ = nullptr;
  }
  const Take& take() const { return take_; }

 private:
  static OSStatus on_input(void* data, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time, UInt32 bus,
                           UInt32 frames, AudioBufferList*) {
    auto& self = *static_cast<HalTake*>(data);
    frames = std::min<UInt32>(frames, static_cast<UInt32>(self.buffer_.size()));
    AudioBufferList list{1, {{1, static_cast<UInt32>(frames * sizeof(float)), self.buffer_.data()}}};
    if (AudioUnitRender(self.unit_, flags, time, bus, frames, &list) != 0) return 0;
    self.take_.add(self.buffer_.data(), frames, coreaudio::HostClock::instance().now_ns());
    return 0;
  }
  AudioUnit unit_ = nullptr;
  Take take_;
  std::vector<float> buffer_;
};

// A source of the server, as another program records it.
class ServerTake {
 public:
  ServerTake(coreaudio::pulse::Client& client, const std::string& source, double seconds)
      : take_(seconds, 2),
        reader_(client, source, kRate, 2, [this](const float* interleaved, std::size_t frames) {
          take_.add(interleaved, frames, pa_rtclock_now() * 1000);
        }) {}
  const Take& take() const { return take_; }

 private:
  Take take_;
  pt::SourceReader reader_;  // last: it feeds take_ until it is gone
};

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

// Closer than this to the offline result, a second is the same signal.
constexpr double kSameDb = -40.0;
// How far a glitch may have shifted what follows it: 50 ms either way.
constexpr std::int64_t kShiftSearch = kRate / 20;
constexpr double kNotCompared = 1e9;

// The difference between one second of `recorded` from `begin` and the
// offline result `lag` samples earlier, relative to the latter, in dB;
// kNotCompared when either runs out.
double difference_db(const std::vector<float>& cleaned, const std::vector<float>& recorded, std::int64_t begin,
                     std::int64_t lag) {
  if (begin - lag < 0 || begin - lag + kRate > static_cast<std::int64_t>(cleaned.size()) ||
      begin + kRate > static_cast<std::int64_t>(recorded.size())) {
    return kNotCompared;
  }
  double difference = 0.0, signal = 0.0;
  for (std::int64_t i = begin; i < begin + kRate; ++i) {
    const double a = cleaned[static_cast<std::size_t>(i - lag)];
    const double b = recorded[static_cast<std::size_t>(i)];
    difference += (a - b) * (a - b);
    signal += a * a;
  }
  return level_db(difference) - level_db(signal);
}

}  // namespace

int compare_with_offline(pt::TestServer& server, const pt::TestMicrophone& microphone, double seconds) {
  pt::TestPlayer player(server.control(), microphone.feed_sink, coreaudio::sim::make_voice_with_noise(kRate, 17.3),
                        kRate, 1);
  const double room = seconds + 10.0;
  HalTake input(pt::find_hal_device("Test Microphone", true), room);
  ServerTake published(server.control(), audioserver::SoundServerMicrophone::kSourceName, room);
  // The engine's own input, from its first cycle on: the capture starts
  // first, so every cycle the engine sees is in it, on the same 480-frame
  // cycles, which makes the offline frames fall where the engine's fall.
  if (!input.start()) {
    std::printf("cannot record the engine's input\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  engine::Engine engine(engine::EngineSettings{.strength = 2});
  if (auto started = engine.start(); !started) {
    std::printf("engine: %s\n", started.error().chain().c_str());
    return 1;
  }
  const ThreadCpu cpu_start = ThreadCpu::now(server.processes());
  const auto& m = *engine.metrics;
  // A recording the engine resampled (its output rate converter corrects a
  // drift) differs from the offline result by that much, and its lag moves.
  std::optional<double> converter_from;
  const auto started_at = std::chrono::steady_clock::now();
  for (double elapsed = 0.0; elapsed < seconds;
       elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count()) {
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(0.05, seconds - elapsed)));
    if (!converter_from && m.drift_ppm.load() != 0.0f) converter_from = elapsed;
  }
  ThreadCpu::now(server.processes()).print_since(cpu_start, seconds);
  std::printf("engine: underruns %llu, trims %llu, inserted %llu frames, lost %llu frames, device glitches %llu; "
              "its estimate %.1f ms\n",
              static_cast<unsigned long long>(m.underruns.load()), static_cast<unsigned long long>(m.trims.load()),
              static_cast<unsigned long long>(m.inserted_frames.load()),
              static_cast<unsigned long long>(m.lost_frames.load()),
              static_cast<unsigned long long>(m.device_glitches.load()), m.latency_us.load() / 1000.0);
  if (converter_from) {
    std::printf("the engine's output rate converter ran from %.1f s on (%+.0f ppm at the end)\n", *converter_from,
                static_cast<double>(m.drift_ppm.load()));
  } else {
    std::printf("the engine's output rate converter stayed off\n");
  }
  engine.stop();
  input.dispose();

  const std::vector<float> heard = input.take().mono();
  const std::vector<float> recorded = published.take().mono();
  const std::uint64_t input_first = input.take().first_ns();
  const std::uint64_t recorded_first = published.take().first_ns();
  if (input_first == 0 || recorded_first == 0 || recorded.size() < kRate * 4) {
    std::printf("too little was recorded\n");
    return 1;
  }
  const std::vector<float> cleaned = clean_offline(heard);

  // Where the published recording's clock puts the engine's input, then the
  // sample-exact lag around it (the recorders date their first frames only
  // to a few milliseconds), once both chains have settled.
  const double offset_samples =
      (static_cast<double>(recorded_first) - static_cast<double>(input_first)) * kRate / 1e9;
  const auto engine_start_in_input = static_cast<std::int64_t>(
      std::max(0.0, (static_cast<double>(heard.size()) / kRate - seconds) * kRate));
  // In the recording's index: `later` index i holds offline index i - lag.
  const auto guess = static_cast<std::int64_t>(std::llround(-offset_samples));
  const std::int64_t settled = engine_start_in_input + static_cast<std::int64_t>(kSettleSeconds * kRate);
  const auto [lag, correlation] =
      best_lag(cleaned, recorded, settled + guess + kRate / 4, kRate, guess - kShiftSearch, guess + kRate / 4);
  // The offline result carries the chain's own delay (the denoiser's
  // look-ahead and the limiter's) as the engine's does.
  const double chain_ms = static_cast<double>(kChainLatency) * 1000.0 / kRate;
  const double platform_ms = (static_cast<double>(lag) + offset_samples) * 1000.0 / kRate;
  std::printf("delay engine input -> recording of \"ORVENA Microphone\": %.1f ms, of which the chain's look-ahead "
              "%.1f ms and the way there %.1f ms (correlation with the offline result %.4f)\n",
              platform_ms + chain_ms, chain_ms, platform_ms, correlation);

  // Second by second, once both have settled: the difference against the
  // offline result at the lag where the last second agreed. A glitch on the
  // way shifts everything after it: a second that differs is searched again
  // around that lag, and where another lag makes it the same signal, the
  // comparison goes on from there.
  std::size_t seconds_compared = 0, seconds_differing = 0, shifts = 0;
  double worst = -300.0;
  std::int64_t current = lag;
  for (std::int64_t begin = settled + lag;
       begin + kRate <= static_cast<std::int64_t>(recorded.size()); begin += kRate) {
    double db = difference_db(cleaned, recorded, begin, current);
    if (db == kNotCompared) continue;
    if (db > kSameDb) {
      const auto [shifted, agreement] = best_lag(cleaned, recorded, begin, kRate, current - kShiftSearch,
                                                 current + kShiftSearch + 1);
      const double at_shift = difference_db(cleaned, recorded, begin, shifted);
      if (shifted != current && at_shift <= kSameDb) {
        ++shifts;
        current = shifted;
        db = at_shift;
      }
    }
    ++seconds_compared;
    if (db > kSameDb) ++seconds_differing;
    worst = std::max(worst, db);
  }
  std::printf("real time against offline, second by second after %.0f s: %zu compared, %zu differ by more than "
              "%.0f dB, worst %.1f dB; the lag moved %zu times, by %+lld samples in all\n",
              kSettleSeconds, seconds_compared, seconds_differing, kSameDb, worst, shifts,
              static_cast<long long>(current - lag));
  return 0;
}

}  // namespace orvena::bench
