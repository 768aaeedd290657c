// "ORVENA Microphone" as another program records it, on a private sound
// server at a desktop's priorities, with the program's devices and engine.
//
// A player sends a signal whose every sample carries its own position
// (sample_code.h) into a test microphone; the engine passes it through
// untouched (processing switched off), and recorders follow it at every
// stage: the test microphone as another program records it, the engine's
// input device, the driver's "ORVENA Microphone", the feed sink's monitor
// and, as another program records it, the published "ORVENA Microphone".
// Every sample lost, repeated or replaced by silence anywhere shows, with
// the delay of each stage, once a minute (every --report-every seconds) and
// at the end; beside them the slips the program counted itself (when the
// feed's glitches came), the engine's metrics, the CPU of every thread of
// the process and of the server, the machine's load, and how late the
// machine woke an idle real-time thread meanwhile. Prints figures; asserts
// nothing.
//
//   sound_server_bench [--server pulseaudio|pipewire] [--seconds N] [--report-every S] [--busy N]
//                      [--denoiser] [--driver-cycle F] [--feed-buffer F] [--feed-request F]
//
// --server chooses the private sound server started for the run (PulseAudio
// by default, or PipeWire with its PulseAudio server); the figures begin
// with what it says it is.
// --busy N keeps N other processes spinning meanwhile. --denoiser runs the
// program's denoiser (DeepFilterNet) on speech in noise instead, and
// compares what "ORVENA Microphone" delivered with the same input cleaned
// offline by the same chain.
#include <pulse/rtclock.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "app/audio_devices.h"
#include "app/bench/denoiser_comparison.h"
#include "app/bench/sample_code.h"
#include "app/bench/scheduling_probe.h"
#include "app/bench/thread_cpu.h"
#include "common/log.h"
#include "engine/engine.h"
#include "platform/coreaudio/audio_hardware.h"
#include "platform/coreaudio/host_time.h"
#include "platform/coreaudio/pulse/playback_stream.h"
#include "platform/coreaudio/pulse/testing/hal_units.h"
#include "platform/coreaudio/pulse/testing/test_server.h"
#include "platform/coreaudio/pulse/testing/test_streams.h"

namespace {

using namespace orvena;
using namespace std::chrono_literals;
namespace pt = coreaudio::pulse::testing;

constexpr std::uint32_t kRate = 48000;

struct Options {
  pt::ServerKind server = pt::ServerKind::kPulseAudio;
  double seconds = 30.0;
  double report_every = 60.0;
  int busy = 0;
  bool denoiser = false;
  app::SoundServerTuning tuning;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&] { return i + 1 < argc ? std::atof(argv[++i]) : 0.0; };
    if (arg == "--server" && i + 1 < argc) {
      const std::string kind = argv[++i];
      if (kind == "pipewire") options.server = pt::ServerKind::kPipeWire;
      else if (kind != "pulseaudio") {
        std::fprintf(stderr, "--server takes pulseaudio or pipewire, not %s\n", kind.c_str());
        std::exit(2);
      }
    } else if (arg == "--seconds") options.seconds = value();
    else if (arg == "--report-every") options.report_every = std::max(1.0, value());
    else if (arg == "--busy") options.busy = static_cast<int>(value());
    else if (arg == "--denoiser") options.denoiser = true;
    else if (arg == "--driver-cycle") options.tuning.driver_cycle_frames = static_cast<UInt32>(value());
    else if (arg == "--feed-buffer") options.tuning.feed_buffer_frames = static_cast<std::uint32_t>(value());
    else if (arg == "--feed-request") options.tuning.feed_request_frames = static_cast<std::uint32_t>(value());
    else std::fprintf(stderr, "ignored: %s\n", arg.c_str());
  }
  return options;
}

// Other processes keeping cores busy, as a loaded desktop does.
class BusyCores {
 public:
  explicit BusyCores(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        volatile std::uint64_t spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) children_.push_back(pid);
    }
  }
  ~BusyCores() {
    for (pid_t pid : children_) kill(pid, SIGKILL);
    for (pid_t pid : children_) waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> children_;
};

// Plays the coded signal into a sink, as another program plays into a
// device: requests of 512 frames, no prebuffering, so a late request costs
// its own silence and never shifts what follows. (Asked for less, PipeWire
// runs the test microphone's graph in 256-frame cycles and drops some of
// them: the test microphone would have holes of its own.)
class CodedPlayer {
 public:
  CodedPlayer(coreaudio::pulse::Client& client, const std::string& sink) : client_(client) {
    coreaudio::pulse::Client::Lock lock(client_);
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kRate, 1};
    stream_ = pa_stream_new(client_.context(), "coded player", &spec, nullptr);
    pa_stream_set_write_callback(stream_, &CodedPlayer::on_write, this);
    pa_stream_set_state_callback(stream_, [](pa_stream*, void* c) { static_cast<coreaudio::pulse::Client*>(c)->signal(); },
                                 &client_);
    const auto fragment = static_cast<std::uint32_t>(512 * sizeof(float));
    const auto any = static_cast<std::uint32_t>(-1);
    const pa_buffer_attr attr{any, 4 * fragment, 0, fragment, any};
    pa_stream_connect_playback(stream_, sink.c_str(), &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr);
    pa_stream* stream = stream_;
    (void)client_.wait_locked([stream] { return pa_stream_get_state(stream) != PA_STREAM_CREATING; }, "player");
  }
  ~CodedPlayer() {
    coreaudio::pulse::Client::Lock lock(client_);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

 private:
  static void on_write(pa_stream* stream, std::size_t bytes, void* data) {
    auto& self = *static_cast<CodedPlayer*>(data);
    // Whole pieces, as the program writes: the test microphone's null sink
    // then keeps time as a device would.
    const std::size_t piece_bytes = coreaudio::pulse::whole_microsecond_frames(kRate) * sizeof(float);
    const std::span<float> out = coreaudio::pulse::begin_write_rt(stream, bytes, piece_bytes);
    if (out.empty()) return;
    for (float& sample : out) sample = bench::encode_sample(self.position_++);
    pa_stream_write(stream, out.data(), out.size_bytes(), nullptr, 0, PA_SEEK_RELATIVE);
  }
  coreaudio::pulse::Client& client_;
  pa_stream* stream_ = nullptr;
  std::int64_t position_ = 0;
};

// Records a source of the server into a tracker, as another program does.
class TrackedRecording {
 public:
  TrackedRecording(coreaudio::pulse::Client& client, const std::string& source, std::uint32_t channels)
      : tracker_(kRate),
        reader_(client, source, kRate, channels, [this, channels](const float* interleaved, std::size_t frames) {
          tracker_.feed(interleaved, frames, channels, pa_rtclock_now());
        }) {}
  const bench::CodeTracker& tracker() const { return tracker_; }

 private:
  bench::CodeTracker tracker_;
  pt::SourceReader reader_;  // last: it feeds tracker_ until it is gone
};

// Follows a HAL input device's cycles into a tracker. The callback runs on
// the device's I/O path: it only copies into a ring that a thread of the
// bench drains.
class TrackedHalInput {
 public:
  TrackedHalInput(AudioObjectID device, UInt32 channels)
      : unit_(pt::make_input_unit(device, channels, {&TrackedHalInput::on_input, this})),
        channels_(channels),
        tracker_(kRate) {
    samples_.resize(4096 * channels);
    ring_.resize(kRingSamples);
    times_.resize(kRingChunks);
    drainer_ = std::thread([this] { drain(); });
    AudioOutputUnitStart(unit_);
  }
  ~TrackedHalInput() {
    pt::dispose_unit(unit_);
    stop_ = true;
    drainer_.join();
  }
  const bench::CodeTracker& tracker() const { return tracker_; }

 private:
  static constexpr std::size_t kRingSamples = 1 << 20;
  static constexpr std::size_t kRingChunks = 1 << 14;
  struct Chunk {
    std::size_t frames;
    std::uint64_t arrival_us;
  };

  static OSStatus on_input(void* data, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time, UInt32 bus,
                           UInt32 frames, AudioBufferList*) {
    auto& self = *static_cast<TrackedHalInput*>(data);
    AudioBufferList list{1, {{self.channels_, static_cast<UInt32>(frames * self.channels_ * sizeof(float)),
                              self.samples_.data()}}};
    if (AudioUnitRender(self.unit_, flags, time, bus, frames, &list) != 0) return 0;
    const std::uint64_t arrival_us = coreaudio::HostClock::instance().now_ns() / 1000;
    const std::size_t write = self.written_.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < frames; ++i) self.ring_[(write + i) % kRingSamples] = self.samples_[i * self.channels_];
    const std::size_t chunk = self.chunks_written_.load(std::memory_order_relaxed);
    self.times_[chunk % kRingChunks] = {frames, arrival_us};
    self.written_.store(write + frames, std::memory_order_release);
    self.chunks_written_.store(chunk + 1, std::memory_order_release);
    return 0;
  }

  void drain() {
    std::size_t read = 0;
    std::size_t chunks_read = 0;
    std::vector<float> chunk;
    while (!stop_) {
      std::this_thread::sleep_for(20ms);
      const std::size_t chunks = chunks_written_.load(std::memory_order_acquire);
      for (; chunks_read < chunks; ++chunks_read) {
        const Chunk c = times_[chunks_read % kRingChunks];
        chunk.resize(c.frames);
        for (std::size_t i = 0; i < c.frames; ++i) chunk[i] = ring_[(read + i) % kRingSamples];
        read += c.frames;
        tracker_.feed(chunk.data(), c.frames, 1, c.arrival_us);
      }
    }
  }

  AudioUnit unit_ = nullptr;
  UInt32 channels_;
  bench::CodeTracker tracker_;
  std::vector<float> samples_;
  std::vector<float> ring_;
  std::vector<Chunk> times_;
  std::atomic<std::size_t> written_{0};
  std::atomic<std::size_t> chunks_written_{0};
  std::atomic<bool> stop_{false};
  std::thread drainer_;
};

AudioDeviceIOSlips device_slips(AudioObjectID device) {
  const AudioObjectPropertyAddress address{kAudioDevicePropertyIOSlips, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  AudioDeviceIOSlips slips{};
  UInt32 size = sizeof slips;
  (void)AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &slips);
  return slips;
}

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void print_report(const char* label, const bench::CodeReport& r) {
  std::printf("    %-34s dropouts %llu (%.1f ms in all, longest %.1f ms), slips %llu (removed %llu, inserted %llu, "
              "net shift %+lld), corrupt %llu, over %.0f s\n",
              label, static_cast<unsigned long long>(r.dropouts), r.dropout_samples * 1000.0 / kRate,
              r.longest_dropout * 1000.0 / kRate, static_cast<unsigned long long>(r.slips),
              static_cast<unsigned long long>(r.removed), static_cast<unsigned long long>(r.inserted),
              static_cast<long long>(r.net_shift), static_cast<unsigned long long>(r.corrupt),
              static_cast<double>(r.samples) / kRate);
}

void print_delay(const char* label, const bench::CodeTracker& earlier, const bench::CodeTracker& later) {
  const auto delay = bench::delay_ms(earlier, later);
  if (delay) std::printf("    %-52s %6.1f ms\n", label, *delay);
  else std::printf("    %-52s   none yet\n", label);
}

void print_slips(const char* label, const AudioDeviceIOSlips& s) {
  std::printf("    %-34s glitches %llu, inserted %llu frames, lost %llu frames\n", label,
              static_cast<unsigned long long>(s.mGlitches), static_cast<unsigned long long>(s.mInsertedFrames),
              static_cast<unsigned long long>(s.mLostFrames));
}

int run_coded(const Options& options, pt::TestServer& server, const pt::TestMicrophone& mic,
              const app::AudioDevices& devices) {
  const AudioObjectID input_device = pt::find_hal_device("Test Microphone", true);
  const AudioObjectID driver_output = pt::find_hal_device("ORVENA Output", false);
  const AudioObjectID driver_mic = pt::find_hal_device("ORVENA Microphone", true);
  CodedPlayer player(server.control(), mic.feed_sink);
  TrackedRecording reference(server.control(), mic.source, 1);
  TrackedHalInput engine_input(input_device, 1);
  TrackedHalInput driver_microphone(driver_mic, 2);
  TrackedRecording published(server.control(), audioserver::SoundServerMicrophone::kSourceName, 2);
  // What the feed sink plays, before the server's remapped source: where
  // the server adds delay or holes.
  TrackedRecording feed_monitor(server.control(),
                                std::string(audioserver::SoundServerMicrophone::kFeedSinkName) + ".monitor", 2);

  // Processing off: the engine passes every sample through untouched.
  engine::Engine engine(engine::EngineSettings{.enabled = false, .strength = 2});
  if (auto started = engine.start(); !started) {
    std::printf("engine: %s\n", started.error().chain().c_str());
    return 1;
  }
  const auto& m = *engine.metrics;
  const auto wall_start = std::chrono::steady_clock::now();
  bench::SchedulingProbe probe(app::kSoundServerThreadPriority);
  std::vector<std::pair<double, UInt64>> glitch_times;  // when the feed's count of glitches grew, and to what
  std::optional<double> converter_from;  // when the engine first corrected a drift
  const bench::ThreadCpu cpu_start = bench::ThreadCpu::now(server.processes());
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count(); };

  auto report = [&](const char* heading) {
    std::printf("[%5.0f s] %s; load %s\n", elapsed(), heading, load_average().c_str());
    print_report("test microphone, recorded:", reference.tracker().report());
    print_report("engine's input device:", engine_input.tracker().report());
    print_report("driver's \"ORVENA Microphone\":", driver_microphone.tracker().report());
    print_report("\"ORVENA Microphone\", recorded:", published.tracker().report());
    print_report("its feed sink's monitor, recorded:", feed_monitor.tracker().report());
    std::printf("    dropouts and slips of the recording of \"ORVENA Microphone\" where the test microphone's "
                "recording had one too: %llu\n",
                static_cast<unsigned long long>(bench::shared_disturbances(reference.tracker(), published.tracker())));
    std::printf("  delay\n");
    print_delay("test microphone -> engine's input device", reference.tracker(), engine_input.tracker());
    print_delay("engine's input -> driver's microphone (engine, loop-back)", engine_input.tracker(),
                driver_microphone.tracker());
    print_delay("driver's microphone -> recording (feed, server)", driver_microphone.tracker(), published.tracker());
    print_delay("driver's microphone -> feed sink's monitor", driver_microphone.tracker(), feed_monitor.tracker());
    print_delay("feed sink's monitor -> recording", feed_monitor.tracker(), published.tracker());
    print_delay("test microphone -> recording of \"ORVENA Microphone\"", reference.tracker(), published.tracker());
    std::printf("    %-52s %6.1f ms\n", "engine's own estimate", m.latency_us.load() / 1000.0);
    std::printf("  counted by the program\n");
    print_slips("input device:", device_slips(input_device));
    print_slips("\"ORVENA Output\" (loop-back, feed):", device_slips(driver_output));
    std::printf("    engine: underruns %llu, overruns %llu, dropped %llu, trims %llu; in its metrics: inserted %llu frames, "
                "lost %llu frames, device glitches %llu\n",
                static_cast<unsigned long long>(m.underruns.load()), static_cast<unsigned long long>(m.overruns.load()),
                static_cast<unsigned long long>(m.dropped.load()), static_cast<unsigned long long>(m.trims.load()),
                static_cast<unsigned long long>(m.inserted_frames.load()),
                static_cast<unsigned long long>(m.lost_frames.load()),
                static_cast<unsigned long long>(m.device_glitches.load()));
    // Resampled, the coded signal no longer reads as the code: from then on
    // the recordings count it as corrupt.
    if (converter_from) {
      std::printf("    the engine's output rate converter runs from %.1f s on, correcting %+.0f ppm now\n",
                  *converter_from, static_cast<double>(m.drift_ppm.load()));
    } else {
      std::printf("    the engine's output rate converter is off\n");
    }
    if (!glitch_times.empty()) {
      std::printf("    the feed's glitches at (s: count):");
      for (const auto& [at, count] : glitch_times) {
        std::printf(" %.1f: %llu;", at, static_cast<unsigned long long>(count));
      }
      std::printf("\n");
    }
    probe.print();
    std::fflush(stdout);
  };
  // Watched every 50 ms, so each glitch can be set beside the probe's stalls.
  auto watch_until = [&](double until) {
    while (elapsed() < until) {
      std::this_thread::sleep_for(std::chrono::duration<double>(std::min(0.05, std::max(0.0, until - elapsed()))));
      const UInt64 glitches = device_slips(driver_output).mGlitches;
      const UInt64 before = glitch_times.empty() ? 0 : glitch_times.back().second;
      if (glitches != before) glitch_times.emplace_back(elapsed(), glitches);
      if (!converter_from && m.drift_ppm.load() != 0.0f) converter_from = elapsed();
    }
  };

  for (double next = options.report_every; next < options.seconds; next += options.report_every) {
    watch_until(next);
    report("so far");
  }
  watch_until(options.seconds);
  report("at the end");

  bench::ThreadCpu::now(server.processes()).print_since(cpu_start, elapsed());
  engine.stop();
  (void)devices;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  // The program's own records (ORVENA_LOG, default none: the figures only).
  if (const char* filter = std::getenv("ORVENA_LOG"); filter != nullptr) {
    (void)log::install(std::make_shared<log::StdoutSink>(false), log::Filter::from_env_value(filter));
  }
  coreaudio::HostClock::instance().use_real_time();
  std::printf("machine: %ld cores, load average %s at the start; %d busy processes added\n",
              sysconf(_SC_NPROCESSORS_ONLN), load_average().c_str(), options.busy);
  std::printf("tuning: driver cycle %u frames, feed buffer %u frames, feed request %u frames\n",
              options.tuning.driver_cycle_frames, options.tuning.feed_buffer_frames,
              options.tuning.feed_request_frames);
  auto server = pt::TestServer::start(options.server);
  if (!server) {
    std::printf("no test server: %s\n", server.error().chain().c_str());
    return 1;
  }
  if (auto info = (*server)->control().server_info()) {
    std::printf("sound server: %s %s\n", info->name.c_str(), info->version.c_str());
  }
  setenv("PULSE_SERVER", (*server)->address().c_str(), 1);
  auto mic = (*server)->add_test_microphone("Test Microphone");
  if (!mic || !(*server)->set_default_source(mic->source)) {
    std::printf("no test microphone\n");
    return 1;
  }
  auto devices = app::install_audio_devices(options.tuning);
  if (!devices || !devices->published) {
    std::printf("devices: %s\n", devices ? "not published" : devices.error().chain().c_str());
    return 1;
  }
  BusyCores busy(options.busy);
  if (options.denoiser) {
    const bench::SchedulingProbe probe(app::kSoundServerThreadPriority);
    const int result = bench::compare_with_offline(**server, *mic, options.seconds);
    probe.print();
    return result;
  }
  return run_coded(options, **server, *mic, *devices);
}
