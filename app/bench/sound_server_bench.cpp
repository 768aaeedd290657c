// The program's devices on a private sound server, with the program's own
// denoiser: the delay from the server's test microphone to another client's
// recording of "ORVENA Microphone", split at the driver's microphone; the
// engine's own latency estimate; the CPU the process uses; and the underruns
// of every ring on the way over the whole run. Prints figures; asserts nothing.
//
//   sound_server_bench [seconds]   (default 30; 600 for the ten-minute run)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/audio_devices.h"
#include "engine/denoise/testing/delay_denoiser.h"
#include "engine/engine.h"
#include "platform/coreaudio/host_time.h"
#include "platform/coreaudio/pulse/testing/hal_units.h"
#include "platform/coreaudio/pulse/testing/test_server.h"
#include "platform/coreaudio/pulse/testing/test_streams.h"
#include "platform/coreaudio/sim/voice_sample.h"

namespace {

using namespace orvena;
using namespace std::chrono_literals;
namespace pt = coreaudio::pulse::testing;

constexpr std::uint32_t kRate = 48000;

engine::DenoiserFactories delay_line(std::size_t latency) {
  auto make = [latency] {
    return std::unique_ptr<engine::DenoiseEngine>(std::make_unique<engine::testing::DelayDenoiser>(latency, 1.0f, true));
  };
  return {[make]() -> Expected<std::unique_ptr<engine::DenoiseEngine>> { return make(); }, make};
}

struct Delays {
  pt::DelayEstimate total;      // test microphone -> recording in the server
  pt::DelayEstimate to_driver;  // test microphone -> the driver's "ORVENA Microphone" in the HAL
  pt::DelayEstimate publishing; // the driver's microphone -> recording in the server
  double engine_estimate_ms = 0.0;
};

// Records the test microphone, the driver's microphone and the published one
// for `seconds` while the engine runs, and finds the delays between them.
Delays measure(pt::TestServer& server, const pt::TestMicrophone& mic, engine::Engine& engine, double seconds) {
  std::this_thread::sleep_for(1s);  // start-up and the first estimates
  pt::TestRecorder reference(server.control(), mic.source, kRate, 1);
  pt::TestRecorder published(server.control(), audioserver::SoundServerMicrophone::kSourceName, kRate, 2);
  pt::HalCapture driver_mic(pt::find_hal_device("ORVENA Microphone", true), 2);
  (void)driver_mic.start();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  (void)driver_mic.stop();
  Delays delays;
  delays.engine_estimate_ms = static_cast<double>(engine.metrics->latency_us.load()) / 1000.0;
  const auto ref_start = reference.first_frame_us();
  const auto pub_start = published.first_frame_us();
  const auto drv_start = driver_mic.first_frame_ns();
  if (!ref_start || !pub_start || !drv_start) return delays;
  const std::uint64_t drv_us = *drv_start / 1000;
  const auto ref = reference.samples();
  const auto pub = published.samples();
  const auto drv = driver_mic.samples();
  delays.total = pt::estimate_delay(ref, 1, *ref_start, pub, 2, *pub_start, kRate, 300);
  delays.to_driver = pt::estimate_delay(ref, 1, *ref_start, drv, 2, drv_us, kRate, 300);
  delays.publishing = pt::estimate_delay(drv, 2, drv_us, pub, 2, *pub_start, kRate, 300);
  return delays;
}

void print(const char* label, const Delays& d) {
  std::printf("%s: %.1f ms (correlation %.2f)\n", label, d.total.delay_ms, d.total.correlation);
  std::printf("    microphone -> driver's microphone (fragments, rings, pipeline, look-ahead, loop-back): %.1f ms "
              "(correlation %.2f)\n", d.to_driver.delay_ms, d.to_driver.correlation);
  std::printf("    driver's microphone -> recording in the server (publishing): %.1f ms (correlation %.2f)\n",
              d.publishing.delay_ms, d.publishing.correlation);
  std::printf("    engine's own estimate (device buffers, rings, look-ahead): %.1f ms\n", d.engine_estimate_ms);
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
  coreaudio::HostClock::instance().use_real_time();
  auto server = pt::TestServer::start();
  if (!server) {
    std::printf("no test server: %s\n", server.error().chain().c_str());
    return 1;
  }
  setenv("PULSE_SERVER", (*server)->address().c_str(), 1);
  auto mic = (*server)->add_test_microphone("Test Microphone");
  if (!mic || !(*server)->control().set_default_source(mic->source)) {
    std::printf("no test microphone\n");
    return 1;
  }
  auto devices = app::install_audio_devices();
  if (!devices || !devices->published) {
    std::printf("devices: %s\n", devices ? "not published" : devices.error().chain().c_str());
    return 1;
  }
  pt::TestPlayer player((*server)->control(), mic->feed_sink, coreaudio::sim::make_voice_with_noise(kRate, 8.0), kRate,
                        1);

  // The delay, measured where the waveform is kept: a delay line with
  // DeepFilterNet's look-ahead (1440 samples) in the denoiser's place.
  Delays line;
  {
    engine::Engine engine(engine::EngineSettings{.strength = 2}, delay_line(1440));
    if (auto started = engine.start(); !started) {
      std::printf("engine: %s\n", started.error().chain().c_str());
      return 1;
    }
    line = measure(**server, *mic, engine, 6.0);
  }
  // The program's own denoiser for the whole run.
  engine::Engine engine(engine::EngineSettings{.strength = 2});
  if (auto started = engine.start(); !started) {
    std::printf("engine: %s\n", started.error().chain().c_str());
    return 1;
  }
  const auto pulse_start = devices->sound_server->counters();
  const auto feed_start = devices->published->counters();
  const double cpu_start = cpu_seconds();
  const auto wall_start = std::chrono::steady_clock::now();
  const Delays denoised = measure(**server, *mic, engine, std::min(seconds, 6.0));
  const auto remaining = std::chrono::duration<double>(seconds) - (std::chrono::steady_clock::now() - wall_start);
  if (remaining.count() > 0) std::this_thread::sleep_for(remaining);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  const double cpu = cpu_seconds() - cpu_start;
  const auto& m = *engine.metrics;
  const auto pulse = devices->sound_server->counters();
  const auto feed = devices->published->counters();
  engine.stop();

  std::printf("delay test microphone -> another client's recording of \"ORVENA Microphone\"\n");
  print("  with a 30 ms delay line (DeepFilterNet's look-ahead)", line);
  print("  with DeepFilterNet", denoised);
  std::printf("run: %.0f s with DeepFilterNet, strength High\n", wall);
  std::printf("  cpu of the process: %.1f %% of one core (includes the test's player and recorders)\n",
              100.0 * cpu / wall);
  std::printf("  engine: underruns %llu, overruns %llu, dropped %llu, trims %llu\n",
              static_cast<unsigned long long>(m.underruns.load()), static_cast<unsigned long long>(m.overruns.load()),
              static_cast<unsigned long long>(m.dropped.load()), static_cast<unsigned long long>(m.trims.load()));
  std::printf("  sound server streams: underruns %llu, overruns %llu frames\n",
              static_cast<unsigned long long>(pulse.underruns - pulse_start.underruns),
              static_cast<unsigned long long>(pulse.overruns - pulse_start.overruns));
  std::printf("  published feed: underruns %llu, overruns %llu frames\n",
              static_cast<unsigned long long>(feed.underruns - feed_start.underruns),
              static_cast<unsigned long long>(feed.overruns - feed_start.overruns));
  return 0;
}
