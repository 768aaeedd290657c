// The program's devices on a private sound server (at real-time priority, as
// a desktop runs it), with the program's own denoiser: the delay from the
// server's test microphone to another client's recording of "ORVENA
// Microphone", split at the driver's microphone, at the start of the run and
// at its end; the engine's own latency estimate; the CPU of the process and of
// the server; every counter of every ring and stream on the way; the machine's
// load. Prints figures; asserts nothing.
//
//   sound_server_bench [seconds] [relay-realtime]   (default 30; 600 for the ten-minute run)
//
// relay-realtime also puts the server's main thread, which relays every
// stream between its clients and its devices, at real-time priority (a
// desktop leaves it at nice -11): what still glitches then is not the
// server's scheduling.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/audio_devices.h"
#include "engine/denoise/testing/delay_denoiser.h"
#include "engine/engine.h"
#include "platform/coreaudio/audio_hardware.h"
#include "platform/coreaudio/host_time.h"
#include "platform/coreaudio/pulse/pulse_device_io.h"
#include "platform/coreaudio/pulse/testing/hal_units.h"
#include "platform/coreaudio/pulse/testing/test_server.h"
#include "platform/coreaudio/pulse/testing/test_streams.h"
#include "platform/coreaudio/sim/voice_sample.h"

namespace {

using namespace orvena;
using namespace std::chrono_literals;
namespace pt = coreaudio::pulse::testing;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kLookahead = 1440;  // DeepFilterNet's
constexpr double kMeasureSeconds = 6.0;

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
  std::printf("    microphone -> driver's microphone: %.1f ms (correlation %.2f)\n", d.to_driver.delay_ms,
              d.to_driver.correlation);
  std::printf("    driver's microphone -> recording in the server (publishing): %.1f ms (correlation %.2f)\n",
              d.publishing.delay_ms, d.publishing.correlation);
  std::printf("    engine's own estimate (device buffers, rings, look-ahead): %.1f ms\n", d.engine_estimate_ms);
}

void print(const char* label, const coreaudio::pulse::IoCounters& c) {
  std::printf("  %s: underruns %llu, late frames dropped %llu, overrun frames %llu, trimmed frames %llu, "
              "target raises %llu, server underruns %llu\n",
              label, static_cast<unsigned long long>(c.underruns), static_cast<unsigned long long>(c.late_frames),
              static_cast<unsigned long long>(c.overrun_frames), static_cast<unsigned long long>(c.trimmed_frames),
              static_cast<unsigned long long>(c.target_raises), static_cast<unsigned long long>(c.server_underruns));
}

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// User and system time of another process, from /proc.
double other_cpu_seconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  if (paren == std::string::npos) return 0.0;
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
  const bool relay_realtime = argc > 2 && std::string(argv[2]) == "relay-realtime";
  coreaudio::HostClock::instance().use_real_time();
  std::printf("machine: %ld cores, load average %s at the start\n", sysconf(_SC_NPROCESSORS_ONLN),
              load_average().c_str());
  auto server = pt::TestServer::start();
  if (!server) {
    std::printf("no test server: %s\n", server.error().chain().c_str());
    return 1;
  }
  setenv("PULSE_SERVER", (*server)->address().c_str(), 1);
  const sched_param relay_priority{.sched_priority = 5};
  const bool relay_raised =
      relay_realtime && sched_setscheduler((*server)->pid(), SCHED_FIFO, &relay_priority) == 0;
  std::printf("sound server: its devices' threads at real-time priority 5, its relay thread %s\n",
              relay_raised ? "at real-time priority 5 too (not as a desktop)" : "at nice -11 (as a desktop)");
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
  // DeepFilterNet's look-ahead in the denoiser's place.
  Delays line;
  {
    engine::Engine engine(engine::EngineSettings{.strength = 2}, delay_line(kLookahead));
    if (auto started = engine.start(); !started) {
      std::printf("engine: %s\n", started.error().chain().c_str());
      return 1;
    }
    std::this_thread::sleep_for(1s);  // start-up and the first estimates
    line = measure(**server, *mic, engine, kMeasureSeconds);
  }

  // The program's own denoiser for the whole run; the counters from the end
  // of its first second on (start-up is not steady state).
  engine::Engine engine(engine::EngineSettings{.strength = 2});
  if (auto started = engine.start(); !started) {
    std::printf("engine: %s\n", started.error().chain().c_str());
    return 1;
  }
  std::this_thread::sleep_for(1s);
  const auto wall_start = std::chrono::steady_clock::now();
  const auto pulse_start = devices->sound_server->counters();
  const auto feed_start = devices->published->counters();
  const auto& m = *engine.metrics;
  const auto engine_underruns = m.underruns.load();
  const auto engine_overruns = m.overruns.load();
  const auto engine_dropped = m.dropped.load();
  const auto engine_trims = m.trims.load();
  const double cpu_start = process_cpu_seconds();
  const double server_cpu_start = other_cpu_seconds((*server)->pid());
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count(); };

  const Delays first = measure(**server, *mic, engine, kMeasureSeconds);
  // Once a minute: the engine's estimate and the counters so far, so a delay
  // or a glitch count that creeps up shows when it started.
  for (double next = 60.0; next + kMeasureSeconds < seconds; next += 60.0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(next - elapsed()));
    const auto pulse = devices->sound_server->counters() - pulse_start;
    const auto feed = devices->published->counters() - feed_start;
    std::printf("  [%4.0f s] engine estimate %.1f ms, engine underruns %llu trims %llu; streams underruns %llu late %llu "
                "trimmed %llu raises %llu; feed underruns %llu late %llu trimmed %llu raises %llu server underruns "
                "%llu, server buffer %u; load %s\n",
                elapsed(), static_cast<double>(m.latency_us.load()) / 1000.0,
                static_cast<unsigned long long>(m.underruns.load() - engine_underruns),
                static_cast<unsigned long long>(m.trims.load() - engine_trims),
                static_cast<unsigned long long>(pulse.underruns), static_cast<unsigned long long>(pulse.late_frames),
                static_cast<unsigned long long>(pulse.trimmed_frames),
                static_cast<unsigned long long>(pulse.target_raises), static_cast<unsigned long long>(feed.underruns),
                static_cast<unsigned long long>(feed.late_frames), static_cast<unsigned long long>(feed.trimmed_frames),
                static_cast<unsigned long long>(feed.target_raises),
                static_cast<unsigned long long>(feed.server_underruns),
                devices->published->server_buffer_frames(), load_average().c_str());
    std::fflush(stdout);
  }
  const double remaining = seconds - kMeasureSeconds - elapsed();
  if (remaining > 0) std::this_thread::sleep_for(std::chrono::duration<double>(remaining));
  const Delays last = measure(**server, *mic, engine, kMeasureSeconds);
  const double wall = elapsed();
  const double cpu = process_cpu_seconds() - cpu_start;
  const double server_cpu = other_cpu_seconds((*server)->pid()) - server_cpu_start;
  const auto pulse = devices->sound_server->counters() - pulse_start;
  const auto feed = devices->published->counters() - feed_start;
  engine.stop();

  const UInt32 fragment = coreaudio::pulse::PulseDeviceIo::fragment_frames(kRate);
  std::printf("delay test microphone -> another client's recording of \"ORVENA Microphone\"\n");
  std::printf("  input: %u-frame fragments and HAL cycles, ring target %u frames; driver cycle %u frames; feed "
              "requests %u frames, ring target %zu frames\n",
              fragment, coreaudio::pulse::PulseDeviceIo::target_frames(kRate),
              [&] {
                UInt32 frames = 0;
                UInt32 size = sizeof frames;
                const AudioObjectPropertyAddress address{kAudioDevicePropertyBufferFrameSize,
                                                         kAudioObjectPropertyScopeGlobal,
                                                         kAudioObjectPropertyElementMain};
                AudioObjectGetPropertyData(pt::find_hal_device("ORVENA Microphone", true), &address, 0, nullptr,
                                           &size, &frames);
                return frames;
              }(),
              audioserver::SoundServerMicrophone::request_frames(kRate), devices->published->target_frames());
  print("  with a 30 ms delay line (DeepFilterNet's look-ahead)", line);
  print("  with DeepFilterNet, at the start of the run", first);
  print("  with DeepFilterNet, at the end of the run", last);
  std::printf("run: %.0f s with DeepFilterNet, strength High; load average %s at the end\n", wall,
              load_average().c_str());
  std::printf("  cpu of the process: %.1f %% of one core (includes the test's player and recorders)\n",
              100.0 * cpu / wall);
  std::printf("  cpu of the sound server: %.1f %% of one core\n", 100.0 * server_cpu / wall);
  std::printf("  engine: underruns %llu, overruns %llu, dropped %llu, trims %llu\n",
              static_cast<unsigned long long>(m.underruns.load() - engine_underruns),
              static_cast<unsigned long long>(m.overruns.load() - engine_overruns),
              static_cast<unsigned long long>(m.dropped.load() - engine_dropped),
              static_cast<unsigned long long>(m.trims.load() - engine_trims));
  print("sound server streams", pulse);
  print("published feed", feed);
  std::printf("  published feed: server buffer %u frames, ring target %zu frames\n",
              devices->published->server_buffer_frames(), devices->published->target_frames());
  return 0;
}
