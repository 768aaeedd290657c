// The program's devices on a private sound server: the engine cleaning the
// server's test microphone into "ORVENA Output", and another client recording
// "ORVENA Microphone" from the server; the microphone lists and the receive
// path; the default microphone across a crash; the program itself started
// twice, and killed.
#include "app/audio_devices.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <thread>
#include <tuple>

#include "app/bench/sample_code.h"
#include "app/commands/engine_commands.h"
#include "app/commands/engine_wrapper.h"
#include "app/driver/driver_settings.h"
#include "app/supervisor/supervisor.h"
#include "app/system_mic/system_mic.h"
#include "app/testing/sound_server_fixture.h"
#include "common/log.h"
#include "engine/capture.h"
#include "engine/device_list_watch.h"
#include "engine/engine.h"
#include "platform/audioserver/plug_in_device_provider.h"
#include "platform/coreaudio/host_time.h"
#include "platform/coreaudio/pulse/testing/hal_units.h"
#include "platform/coreaudio/pulse/testing/test_server.h"
#include "platform/coreaudio/pulse/testing/test_streams.h"
#include "platform/coreaudio/sim/simulated_system.h"

namespace orvena::app {
namespace {

using namespace testing;

TEST_P(SoundServerDevicesTest, EngineCleansTheServersMicrophoneIntoThePublishedMicrophone) {
  auto devices = install_audio_devices();
  ASSERT_TRUE(devices) << devices.error().chain();
  EXPECT_EQ(devices->set, DeviceSet::kSoundServer);
  ASSERT_NE(devices->published, nullptr);
  // The engine sees each device once: the published microphone is the driver's.
  const std::vector<std::string> names = pt::hal_device_names();
  for (const char* name : {"Test Microphone", "ORVENA Output", "ORVENA Microphone"}) {
    EXPECT_EQ(std::ranges::count(names, std::string(name)), 1) << name;
  }
  EXPECT_EQ(sources_named(*server_, "ORVENA Microphone"), 1U);

  pt::TestPlayer player(server_->control(), mic_.feed_sink, bursts(4.0), kRate, 1);
  ASSERT_TRUE(player.ok()) << player.ok().error().chain();
  pt::TestRecorder reference(server_->control(), mic_.source, kRate, 1);
  // In mono, as calls record.
  pt::TestRecorder published(server_->control(), audioserver::SoundServerMicrophone::kSourceName, kRate, 1);
  ASSERT_TRUE(reference.ok() && published.ok());

  engine::Engine engine(engine::EngineSettings{}, delay_denoisers());
  ASSERT_TRUE(engine.start());
  EXPECT_EQ(engine.input_name, "Test Microphone");
  ASSERT_TRUE(eventually([&] { return published.samples().size() >= 3 * kRate; }));
  const double estimate_ms = static_cast<double>(engine.metrics->latency_us.load()) / 1000.0;
  engine.stop();

  const std::vector<float> heard = published.samples();
  const auto reference_start = reference.first_frame_us();
  const auto published_start = published.first_frame_us();
  ASSERT_TRUE(reference_start && published_start);
  const pt::DelayEstimate delay =
      pt::estimate_delay(reference.samples(), 1, *reference_start, heard, 1, *published_start, kRate, 500.0);
  std::printf("microphone to published microphone: %.1f ms (correlation %.2f), the engine's estimate %.1f ms\n",
              delay.delay_ms, delay.correlation, estimate_ms);
  // The signal arrives: the same waveform, at the microphone's level, after
  // at least the denoiser's look-ahead and well within half a second.
  EXPECT_GT(delay.correlation, 0.5);
  EXPECT_GE(delay.delay_ms, kDenoiserLatency * 1000.0 / kRate);
  EXPECT_LT(delay.delay_ms, 400.0);
  // On PipeWire, what "latence" shows is what a call hears, within what one
  // measure here can tell (see delay_swing_ms): its server says its sinks
  // and sources add nothing, and the feed counts its graph's cycles itself.
  // (On PulseAudio a recording in its first seconds hears the voice some
  // 13 ms later than the estimate, which the bench finds within 3 ms of it
  // after a minute.)
  if (server_kind() == pt::ServerKind::kPipeWire) {
    EXPECT_NEAR(estimate_ms, delay.delay_ms, delay_swing_ms(server_kind()) / 2) << "the engine's estimate";
  }
  const double in = rms(reference.samples(), 1, 2.0);
  const double out = rms(heard, 1, 2.0);
  EXPECT_NEAR(20.0 * std::log10(out / in), 0.0, 3.0) << in << " -> " << out;
}

// The RMS of the last `seconds` of the first channel, digital silence left
// out: a level that a hole (PipeWire's server drops a cycle now and then)
// does not lower.
double sounding_rms(const std::vector<float>& samples, std::uint32_t channels, double seconds) {
  const auto count = std::min(samples.size(), static_cast<std::size_t>(kRate * seconds) * channels);
  double sum = 0.0;
  std::size_t sounding = 0;
  for (std::size_t i = samples.size() - count; i < samples.size(); i += channels) {
    if (samples[i] == 0.0f) continue;
    sum += double{samples[i]} * samples[i];
    ++sounding;
  }
  return sounding == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(sounding));
}

// What a recorder of "ORVENA Microphone" gets of the engine's output
// (processing off passes the microphone on untouched), mono as calls record
// or stereo, on either server: exactly the engine's level, and never a
// sample over full scale that the engine did not make. (A stereo source
// PipeWire sums into a mono recorder 3 dB too loud.)
TEST_P(SoundServerDevicesTest, ARecorderGetsTheEnginesLevel) {
  auto devices = install_audio_devices();
  ASSERT_TRUE(devices) << devices.error().chain();
  std::vector<float> sine(kRate);
  for (std::size_t i = 0; i < sine.size(); ++i) sine[i] = 0.95f * std::sin(2.0 * M_PI * 1000.0 * i / kRate);
  pt::TestPlayer player(server_->control(), mic_.feed_sink, sine, kRate, 1);
  pt::TestRecorder reference(server_->control(), mic_.source, kRate, 1);
  pt::TestRecorder mono(server_->control(), audioserver::SoundServerMicrophone::kSourceName, kRate, 1);
  pt::TestRecorder stereo(server_->control(), audioserver::SoundServerMicrophone::kSourceName, kRate, 2);
  ASSERT_TRUE(player.ok() && reference.ok() && mono.ok() && stereo.ok());
  engine::Engine engine(engine::EngineSettings{.enabled = false}, delay_denoisers());
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(eventually([&] { return mono.samples().size() >= 3 * kRate; }));
  engine.stop();

  const double engine_level = sounding_rms(reference.samples(), 1, 1.0);
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::uint32_t channels;
  };
  for (const Case& c : {Case{"mono recorder", mono.samples(), 1}, Case{"stereo recorder", stereo.samples(), 2}}) {
    SCOPED_TRACE(c.name);
    const double gain_db = 20.0 * std::log10(sounding_rms(c.samples, c.channels, 1.0) / engine_level);
    std::printf("%s: %+.2f dB against the engine's output\n", c.name, gain_db);
    EXPECT_NEAR(gain_db, 0.0, 0.1);
    const float peak = std::ranges::max(c.samples, {}, [](float x) { return std::fabs(x); });
    EXPECT_LE(std::fabs(peak), 1.0f) << "over full scale";
  }
}

// The engine loses none of its microphone's input at its start, also when
// the microphone delivers at once (another program records it already, as
// it does a desktop's microphone in a call; a test microphone nobody
// records starts late on PulseAudio) and the denoiser takes as long to
// build as DeepFilterNet on a loaded machine.
TEST_P(SoundServerDevicesTest, TheEngineStartsWithoutDroppingInput) {
  auto devices = install_audio_devices();
  ASSERT_TRUE(devices) << devices.error().chain();
  pt::TestPlayer player(server_->control(), mic_.feed_sink, bursts(4.0), kRate, 1);
  pt::TestRecorder other(server_->control(), mic_.source, kRate, 1);
  ASSERT_TRUE(player.ok() && other.ok());
  ASSERT_TRUE(eventually([&] { return !other.samples().empty(); }));
  const auto slow = [] {
    std::this_thread::sleep_for(300ms);
    return std::unique_ptr<engine::DenoiseEngine>(
        std::make_unique<engine::testing::DelayDenoiser>(kDenoiserLatency, 1.0f, true));
  };
  engine::Engine engine(engine::EngineSettings{},
                        {[slow]() -> Expected<std::unique_ptr<engine::DenoiseEngine>> { return slow(); }, slow});
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(eventually([&] { return engine.health->last_input_ms.load() > 0; }));
  std::this_thread::sleep_for(1s);
  engine.stop();
  EXPECT_EQ(engine.metrics->overruns.load(), 0U);
  EXPECT_EQ(engine.health->status_at(engine.health->now_ms(), false), std::nullopt);
}

class DeviceLossTest : public SoundServerFixture,
                       public ::testing::WithParamInterface<std::tuple<pt::ServerKind, bool>> {
 protected:
  pt::ServerKind server_kind() const override { return std::get<0>(GetParam()); }
};

TEST_P(DeviceLossTest, StopsTheEngineCleanly) {
  const bool kill_server = std::get<1>(GetParam());
  {
    auto devices = install_audio_devices();
    ASSERT_TRUE(devices) << devices.error().chain();
    engine::EngineSettings settings;
    settings.input_device = "Test Microphone";  // found by name: its stream hears of its loss
    engine::Engine engine(settings, delay_denoisers());
    ASSERT_TRUE(engine.start());
    pt::TestPlayer player(server_->control(), mic_.feed_sink, bursts(1.0), kRate, 1);
    ASSERT_TRUE(eventually([&] { return engine.health->last_input_ms.load() > 0; }));

    if (kill_server) {
      server_->kill();
    } else {
      ASSERT_TRUE(server_->control().unload_module(mic_.source_module));
    }
    // The device layer reports it, as the supervisor polls it; everything
    // stops and is released without the server's help.
    EXPECT_TRUE(eventually([&] { return engine.health->status_at(engine.health->now_ms(), true).has_value(); }));
    engine.stop();
  }
  coreaudio::install_providers({});
}

INSTANTIATE_TEST_SUITE_P(MidRun, DeviceLossTest, ::testing::Combine(every_server_kind(), ::testing::Values(false, true)),
                         [](const auto& info) {
                           return std::string(std::get<1>(info.param) ? "ServerKilled_" : "MicrophoneUnplugged_") +
                                  pt::server_kind_name(std::get<0>(info.param));
                         });


// A coded signal (every sample carries its index, bench/sample_code.h)
// through the engine with processing off, which passes every sample on
// untouched: what a recording lacks of another, sample by sample.
std::vector<float> coded(double seconds) {
  std::vector<float> signal(static_cast<std::size_t>(kRate * seconds) / bench::kCodePeriod * bench::kCodePeriod);
  for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = bench::encode_sample(static_cast<std::int64_t>(i));
  return signal;
}

// What a recording of the coded signal holds, on its first channel: the
// player's position of each sample that carries one (counted on from the
// first one across the code's period), and the samples of digital silence
// between the first and the last of them; and how many positions from the
// first to the last it lacks.
struct Heard {
  std::vector<std::int64_t> positions;
  std::size_t silent = 0;
  std::size_t missing = 0;
};

Heard heard_in(const std::vector<float>& samples, std::size_t channels) {
  Heard heard;
  std::size_t silent_run = 0;
  for (std::size_t i = 0; i < samples.size(); i += channels) {
    const std::optional<std::int64_t> code = bench::decode_sample(samples[i]);
    if (!code) {
      if (!heard.positions.empty() && samples[i] == 0.0f) ++silent_run;
      continue;
    }
    if (heard.positions.empty()) {
      heard.positions.push_back(*code);
    } else {
      const std::int64_t expected = heard.positions.back() + 1;
      std::int64_t jump = (*code - expected) % bench::kCodePeriod;
      if (jump >= bench::kCodePeriod / 2) jump -= bench::kCodePeriod;
      if (jump < -bench::kCodePeriod / 2) jump += bench::kCodePeriod;
      heard.positions.push_back(expected + jump);
    }
    heard.silent += silent_run;
    silent_run = 0;
  }
  if (!heard.positions.empty()) {
    std::vector<std::int64_t> positions = heard.positions;
    std::ranges::sort(positions);
    const auto unique_end = std::unique(positions.begin(), positions.end());
    const auto span = static_cast<std::size_t>(positions.back() - positions.front() + 1);
    heard.missing = span - static_cast<std::size_t>(unique_end - positions.begin());
  }
  return heard;
}

// What a stereo recording holds from its frame `from` on.
Heard heard_from(std::vector<float> stereo, std::size_t from) {
  stereo.erase(stereo.begin(), stereo.begin() + static_cast<std::ptrdiff_t>(2 * from));
  return heard_in(stereo, 2);
}

// A stall of the sound server (stopped for a moment, as a loaded desktop may
// hold it back for 20-40 ms now and then) is heard only beyond what the feed
// keeps in it, and whatever of it is heard the engine counts: what the
// microphone gave that the recording of "ORVENA Microphone" lacks is
// counted lost, and the silence it has is counted inserted. The microphone
// here is no device of the server's, which would stall with it and give
// silence for as long (silence that a count of frames cannot be checked
// against): a simulated one, on the host's clock, plays the coded signal.
// A short stall leaves no silence on PulseAudio.
// A long one leaves a gap on PulseAudio, whose sinks make up the time they
// missed once the server runs again; PipeWire's PulseAudio server, stopped,
// holds every stream made through it (the recorders' too), and what the
// engine played meanwhile would be late for good: the feed drops it.
struct ServerStall {
  std::chrono::milliseconds length;
  bool heard;  // on PulseAudio
};

void PrintTo(const ServerStall& stall, std::ostream* out) {
  *out << stall.length.count() << " ms" << (stall.heard ? ", heard" : "");
}

class ServerStallTest : public SoundServerFixture,
                        public ::testing::WithParamInterface<std::tuple<pt::ServerKind, ServerStall>> {
 protected:
  pt::ServerKind server_kind() const override { return std::get<0>(GetParam()); }
  const ServerStall& stall() const { return std::get<1>(GetParam()); }
  bool heard() const { return stall().heard && server_kind() == pt::ServerKind::kPulseAudio; }

  // The program's devices and its published microphone, as
  // install_audio_devices() makes them, with the simulated microphone
  // beside them.
  void install_with_coded_microphone() {
    coreaudio::sim::SimulatedDeviceConfig microphone{.name = "Coded Microphone", .input_channels = 1,
                                                     .buffer_frames = 480, .transport = 'usb ',
                                                     .source = {.kind = coreaudio::sim::SourceKind::kFed}};
    auto simulated = coreaudio::sim::SimulatedSystem::create({.devices = {microphone}});
    ASSERT_TRUE(simulated) << simulated.error().chain();
    simulated_ = *simulated;
    auto server = pulse::PulseDeviceProvider::connect(server_->client_settings("ORVENA"));
    ASSERT_TRUE(server) << server.error().chain();
    auto plug_ins = std::make_shared<audioserver::PlugInDeviceProvider>(audioserver::AudioServerSettings{
        .plug_in_folder = driver::default_plug_in_folder(), .buffer_frame_size = SoundServerTuning{}.driver_cycle_frames});
    coreaudio::install_providers({*server, plug_ins, simulated_});
    auto published = audioserver::SoundServerMicrophone::publish(
        {.client = {.server = server_->address(), .name = "ORVENA Microphone",
                    .realtime_priority = kSoundServerThreadPriority, .thread_name = "orvena-mic-feed"},
         .server_buffer_frames = SoundServerTuning{}.feed_buffer_frames,
         .request_frames = SoundServerTuning{}.feed_request_frames});
    ASSERT_TRUE(published && (*published)->published());
    published_ = std::move(*published);
  }
  void TearDown() override {
    published_.reset();
    SoundServerFixture::TearDown();
  }

  // What a recording of "ORVENA Microphone" heard and what the engine
  // counted, from a little before `stall` until 3 s after it.
  struct StallRun {
    Heard got;
    std::uint64_t lost = 0;
    std::uint64_t inserted = 0;
    std::uint64_t glitches = 0;
  };
  // The engine cleans the coded microphone (played once, from its start);
  // once the feed's cushion has been built, `stall` runs.
  void run_with_coded_microphone(const std::function<void()>& stall, StallRun& run) {
    ASSERT_NO_FATAL_FAILURE(install_with_coded_microphone());
    const std::vector<float> signal = coded(9.0);
    ASSERT_EQ(simulated_->device("Coded Microphone")->feed(signal), signal.size());
    pt::TestRecorder published(server_->control(), audioserver::SoundServerMicrophone::kSourceName, kRate, 2);
    ASSERT_TRUE(published.ok());
    engine::Engine engine(engine::EngineSettings{.input_device = "Coded Microphone", .enabled = false},
                          delay_denoisers());
    ASSERT_TRUE(engine.start());
    const auto& metrics = *engine.metrics;
    // Well into the stream, once the feed's cushion has been built.
    ASSERT_TRUE(eventually([&] { return rms(published.samples(), 2, 0.5) > 0.01; }));
    std::this_thread::sleep_for(1s);
    const std::size_t from = published.samples().size() / 2;
    const std::uint64_t glitches = metrics.device_glitches.load();
    const std::uint64_t inserted = metrics.inserted_frames.load();
    const std::uint64_t lost = metrics.lost_frames.load();
    stall();
    ASSERT_TRUE(eventually([&] { return published.samples().size() / 2 >= from + 3 * kRate; }));
    run.lost = metrics.lost_frames.load() - lost;
    run.inserted = metrics.inserted_frames.load() - inserted;
    run.glitches = metrics.device_glitches.load() - glitches;
    engine.stop();
    run.got = heard_from(published.samples(), from);
    ASSERT_FALSE(run.got.positions.empty());
  }

  std::shared_ptr<coreaudio::sim::SimulatedSystem> simulated_;
  std::unique_ptr<audioserver::SoundServerMicrophone> published_;
};

TEST_P(ServerStallTest, IsHeardOnlyBeyondTheFeedsCushionAndCounted) {
  StallRun run;
  ASSERT_NO_FATAL_FAILURE(run_with_coded_microphone(
      [&] {
        ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
        std::this_thread::sleep_for(stall().length);
        ASSERT_EQ(::kill(server_->pid(), SIGCONT), 0);
      },
      run));
  const Heard& got = run.got;
  const std::uint64_t counted_lost = run.lost;
  const std::uint64_t counted_inserted = run.inserted;
  const std::uint64_t counted_glitches = run.glitches;
  std::printf("stall of %lld ms: the recording lacks %zu of the microphone's samples and has %zu of silence; "
              "counted %llu lost, %llu inserted, %llu glitches\n",
              static_cast<long long>(stall().length.count()), got.missing, got.silent,
              static_cast<unsigned long long>(counted_lost), static_cast<unsigned long long>(counted_inserted),
              static_cast<unsigned long long>(counted_glitches));
  // PipeWire's PulseAudio server, held back while PipeWire's graph runs on,
  // can miss one cycle of the graph (512 frames): a hole made in the server,
  // of which no client is told.
  const std::size_t untold = server_kind() == pt::ServerKind::kPipeWire ? 512 : 0;
  if (heard()) {
    // How much of the stall PulseAudio's sinks make up once it runs again
    // varies from run to run (50-315 ms of silence heard here): a gap, well
    // beyond what the short stall leaves (nothing).
    EXPECT_GT(got.silent, kRate / 50) << "samples of silence heard";
    EXPECT_GT(counted_glitches, 0U);
    // PulseAudio makes up a long stall in bursts, running dry and filling
    // again as the feed's writes reach it, and tells where each gap began
    // but not where it ended: the count is that of the gap, not of every
    // sample of it (up to 2.5 times what was heard where the server made
    // up little of the stall). It is never left out.
    EXPECT_GE(counted_inserted, got.silent / 2) << "inserted: counted against heard";
    EXPECT_LE(counted_inserted, 3 * got.silent) << "inserted: counted against heard";
    EXPECT_GE(counted_lost, got.missing / 2) << "lost: counted against heard";
    EXPECT_LE(counted_lost, 3 * got.missing) << "lost: counted against heard";
    return;
  }
  EXPECT_LE(got.silent, untold) << "samples of silence heard";
  // Each within a few milliseconds of what was heard: a count that leaves
  // out (or makes up) a stretch of it is off by far more.
  const double tolerance = 0.005 * kRate;
  EXPECT_NEAR(static_cast<double>(counted_lost), static_cast<double>(got.missing), tolerance + untold)
      << "lost: counted against heard";
  EXPECT_NEAR(static_cast<double>(counted_inserted), static_cast<double>(got.silent), tolerance + untold)
      << "inserted: counted against heard";
}

INSTANTIATE_TEST_SUITE_P(Stall, ServerStallTest,
                         ::testing::Combine(every_server_kind(),
                                            ::testing::Values(ServerStall{20ms, false}, ServerStall{300ms, true})),
                         [](const auto& info) {
                           return std::string(std::get<1>(info.param).heard ? "Long_" : "Short_") +
                                  pt::server_kind_name(std::get<0>(info.param));
                         });

// The engine's microphone stalls for 300 ms, as a loaded machine or a
// device can hold it back: the feed's cushion plays out, then the feed
// fills in silence ahead of the engine's next audio, so the server always
// has whole cycles and never runs dry for want of it. (PipeWire's server,
// given a short cycle, plays what it has and silence for the rest, and the
// remapped source behind the sink gathers delay at each.) The silence a
// call hears is exactly what the engine counts as inserted, and what of the
// microphone's audio the feed drops to keep the delay it had, as lost.
class MicrophoneStallTest : public ServerStallTest {};

TEST_P(MicrophoneStallTest, ItsSilenceIsFilledInWholeAndCounted) {
  log::ScopedCapture capture("warn");
  StallRun run;
  ASSERT_NO_FATAL_FAILURE(run_with_coded_microphone(
      [&] {
        simulated_->device("Coded Microphone")->set_stalled(true);
        std::this_thread::sleep_for(stall().length);
        simulated_->device("Coded Microphone")->set_stalled(false);
      },
      run));
  const Heard& got = run.got;
  const std::uint64_t counted_inserted = run.inserted;
  const std::uint64_t counted_lost = run.lost;
  std::printf("microphone stalled for %lld ms: the recording has %zu samples of silence and lacks %zu; "
              "counted %llu inserted, %llu lost\n",
              static_cast<long long>(stall().length.count()), got.silent, got.missing,
              static_cast<unsigned long long>(counted_inserted), static_cast<unsigned long long>(counted_lost));
  EXPECT_GT(got.silent, kRate / 10) << "samples of silence heard";
  EXPECT_NEAR(static_cast<double>(counted_inserted), static_cast<double>(got.silent), 0.005 * kRate)
      << "inserted: counted against heard";
  EXPECT_NEAR(static_cast<double>(counted_lost), static_cast<double>(got.missing), 0.005 * kRate)
      << "lost: counted against heard";
  EXPECT_TRUE(capture.sink().contains(
      log::Level::Warn, "The published microphone's audio came short of the sound server's cycle: silence filled in"));
  EXPECT_FALSE(capture.sink().contains(log::Level::Warn,
                                       "The sound server ran out of the published microphone's audio"))
      << "the server ran dry for want of the engine's audio";
}

INSTANTIATE_TEST_SUITE_P(Stall, MicrophoneStallTest,
                         ::testing::Combine(every_server_kind(), ::testing::Values(ServerStall{300ms, true})),
                         [](const auto& info) { return std::string(pt::server_kind_name(std::get<0>(info.param))); });

// The sound server dies, stays away for a while, and starts again at the
// same address: its devices come back, "ORVENA Microphone" is published
// again, and the supervisor, which follows the device list, brings the
// engine back as soon as the devices are there, not on its back-off (which
// after an 8 s outage would wait until 14 s). Another program records the
// cleaned voice again at the delay it had, with no gap and no trim.
TEST_P(SoundServerDevicesTest, AServerThatComesBackBringsTheEngineAndTheMicrophoneBack) {
  auto devices = install_audio_devices();
  ASSERT_TRUE(devices) << devices.error().chain();
  EngineWrapper state(engine::EngineSettings{}, delay_denoisers());
  {
    std::lock_guard lock(state.mutex);
    ASSERT_TRUE(state.engine.start());
  }
  ENGINE_ACTIVE.store(true);
  std::mutex events_mutex;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> events;
  std::atomic<bool> stop{false};
  auto device_list = engine::DeviceListWatch::start();
  ASSERT_TRUE(device_list) << device_list.error().chain();
  std::thread watchdog([&] {
    Supervisor supervisor(
        state,
        [&](std::string_view event, std::string) {
          std::lock_guard lock(events_mutex);
          events.emplace_back(event, std::chrono::steady_clock::now());
          return Status{};
        },
        system_supervisor_clock(),
        {.device_changes = [&] { return (*device_list)->changes(); },
         .sound_server_away = [&] { return !devices->sound_server->connected(); }});
    while (!stop.load()) supervisor.poll();
  });
  // The first such event since `since`.
  auto seen = [&](const char* event, std::chrono::steady_clock::time_point since =
                                         {}) -> std::optional<std::chrono::steady_clock::time_point> {
    std::lock_guard lock(events_mutex);
    for (const auto& [name, at] : events) {
      if (name == event && at >= since) return at;
    }
    return std::nullopt;
  };

  const std::vector<float> signal = noise(8.0);
  auto delay_now = [&](const pt::TestMicrophone& mic) {
    pt::TestPlayer player(server_->control(), mic.feed_sink, signal, kRate, 1);
    pt::TestRecorder reference(server_->control(), mic.source, kRate, 1);
    pt::TestRecorder published(server_->control(), audioserver::SoundServerMicrophone::kSourceName, kRate, 2);
    EXPECT_TRUE(player.ok() && reference.ok() && published.ok());
    EXPECT_TRUE(eventually([&] { return published.samples().size() >= 2 * 3 * kRate; }));
    const std::vector<float> heard = published.samples();
    EXPECT_LT(longest_silence(heard, 2, heard.size() - 2 * 2 * kRate), kRate / 100) << "frames of silence in a row";
    return std::pair{pt::estimate_delay(reference.samples(), 1, *reference.first_frame_us(), heard, 2,
                                        *published.first_frame_us(), kRate, 500.0),
                     rms(heard, 2, 2.0)};
  };
  const auto [before, level_before] = delay_now(mic_);

  server_->kill();
  ASSERT_TRUE(eventually([&] { return seen("engine-recovering").has_value(); }));
  std::this_thread::sleep_for(8s);
  ASSERT_TRUE(server_->restart());
  const auto up = std::chrono::steady_clock::now();
  auto mic = server_->add_test_microphone("Test Microphone");
  ASSERT_TRUE(mic) << mic.error().chain();
  ASSERT_TRUE(server_->set_default_source(mic->source));
  EXPECT_TRUE(eventually([&] { return sources_named(*server_, "ORVENA Microphone") == 1; }))
      << "the microphone is published again";
  ASSERT_TRUE(eventually([&] { return seen("engine-recovered", up).has_value(); }, 60s))
      << "the supervisor brings the engine back";
  const auto back_after = *seen("engine-recovered", up) - up;
  const std::uint64_t trims = state.engine.metrics->trims.load();
  const auto [after, level_after] = delay_now(*mic);
  std::printf("engine back %.0f ms after the server; delay %.1f ms before, %.1f ms after\n",
              std::chrono::duration<double, std::milli>(back_after).count(), before.delay_ms, after.delay_ms);
  EXPECT_LT(back_after, 4s) << "the devices' return, not the back-off, brings it back";
  EXPECT_NEAR(after.delay_ms, before.delay_ms, delay_swing_ms(server_kind()));
  EXPECT_NEAR(20.0 * std::log10(level_after / level_before), 0.0, 3.0) << "the cleaned voice at its level";
  EXPECT_EQ(state.engine.metrics->trims.load(), trims);

  ENGINE_ACTIVE.store(false);
  stop.store(true);
  watchdog.join();
  std::lock_guard lock(state.mutex);
  state.engine.stop();
}

TEST_P(SoundServerDevicesTest, ExitRemovesThePublishedMicrophoneAndLeftoversAreNeverDoubled) {
  {
    auto devices = install_audio_devices();
    ASSERT_TRUE(devices) << devices.error().chain();
    ASSERT_NE(devices->published, nullptr);
    EXPECT_FALSE(devices->published->reused());
    EXPECT_EQ(published_modules(*server_), 2U);
  }
  coreaudio::install_providers({});
  EXPECT_EQ(published_modules(*server_), 0U);
  EXPECT_EQ(sources_named(*server_, "ORVENA Microphone"), 0U);

  // The program killed mid-run leaves its microphone in the server ...
  const fs::path home = temporary_folder("orvena_killed_run");
  {
    Launch killed(ORVENA_PROGRAM, {"--minimized"}, server_->address(), home, Launch::Bus::kSession, "killed.log");
    const bool published = eventually([&] { return sources_named(*server_, "ORVENA Microphone") == 1; }, 60s);
    killed.signal(SIGKILL);
    EXPECT_EQ(killed.wait(), -1);
    ASSERT_TRUE(published) << killed.log();
  }
  fs::remove_all(home);
  EXPECT_EQ(published_modules(*server_), 2U);

  // ... which the next start takes up again; a part of a pair is replaced.
  struct Case {
    const char* name;
    bool remove_source_first;
    bool reused;
  };
  for (const Case& c : {Case{"complete pair", false, true}, Case{"sink alone", true, false}}) {
    SCOPED_TRACE(c.name);
    if (c.remove_source_first) {
      ASSERT_TRUE(server_->control().load_module(
          "module-null-sink", "sink_name=orvena_microphone_feed sink_properties='orvena.published=microphone'"));
    }
    {
      auto devices = install_audio_devices();
      ASSERT_TRUE(devices) << devices.error().chain();
      ASSERT_NE(devices->published, nullptr);
      EXPECT_EQ(devices->published->reused(), c.reused);
      EXPECT_EQ(published_modules(*server_), 2U);
      EXPECT_EQ(sources_named(*server_, "ORVENA Microphone"), 1U);
      if (c.reused) {
        // Left in place as a crash would leave it, for the next case to find.
        ASSERT_TRUE(server_->control().load_module(
            "module-null-sink", "sink_name=stray sink_properties='orvena.published=microphone'"));
      }
    }
    coreaudio::install_providers({});
  }
  EXPECT_EQ(published_modules(*server_), 0U);
}

TEST_P(SoundServerDevicesTest, ASecondLaunchLeavesTheRunningInstancesMicrophoneAlone) {
  const fs::path home = temporary_folder("orvena_second_launch");
  Launch first(ORVENA_PROGRAM, {"--minimized"}, server_->address(), home, Launch::Bus::kSession, "first.log");
  ASSERT_TRUE(eventually([&] { return sources_named(*server_, "ORVENA Microphone") == 1; }, 60s)) << first.log();
  const std::vector<std::uint32_t> pair = published_module_indices(*server_);
  ASSERT_EQ(pair.size(), 2U);

  // A launcher clicked again: the launch hands over to the running instance
  // before it opens any device or reaches the sound server.
  {
    Launch again(ORVENA_PROGRAM, {}, server_->address(), home, Launch::Bus::kSession, "again.log");
    EXPECT_EQ(again.wait(), 0) << again.log();
    EXPECT_EQ(again.log().find("sound server"), std::string::npos) << again.log();
  }
  EXPECT_EQ(published_module_indices(*server_), pair);

  // Without a session bus a launch runs on its own: the pair stays the
  // running instance's, while it runs and after it ends.
  {
    Launch alone(ORVENA_PROGRAM, {"--minimized"}, server_->address(), home, Launch::Bus::kNone, "alone.log");
    EXPECT_TRUE(eventually(
        [&] { return alone.log().find("Another ORVENA that is still running publishes it") != std::string::npos; },
        60s))
        << alone.log();
    EXPECT_EQ(published_module_indices(*server_), pair);
    alone.signal(SIGTERM);
    EXPECT_EQ(alone.wait(), 0) << alone.log();
  }
  EXPECT_EQ(published_module_indices(*server_), pair);
  EXPECT_EQ(sources_named(*server_, "ORVENA Microphone"), 1U);

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0) << first.log();
  EXPECT_EQ(published_modules(*server_), 0U);
  fs::remove_all(home);
}

TEST_P(SoundServerDevicesTest, APairWhoseOwnerRunsIsNeitherTakenOverNorRemoved) {
  {
    auto devices = install_audio_devices();
    ASSERT_TRUE(devices) << devices.error().chain();
    ASSERT_NE(devices->published, nullptr);
    const std::vector<std::uint32_t> pair = published_module_indices(*server_);
    ASSERT_EQ(pair.size(), 2U);

    // Refused, and tried again later (until the owner ends) without ever
    // touching the owner's pair.
    auto second = audioserver::SoundServerMicrophone::publish({.client = server_->client_settings("another-orvena")});
    ASSERT_TRUE(second) << second.error().chain();
    EXPECT_FALSE((*second)->published());
    const std::optional<Error> refused = (*second)->last_error();
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->chain().find("still running"), std::string::npos) << refused->chain();
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE((*second)->published());
    EXPECT_EQ(published_module_indices(*server_), pair);
    EXPECT_EQ(sources_named(*server_, "ORVENA Microphone"), 1U);
  }
  coreaudio::install_providers({});
  EXPECT_EQ(published_modules(*server_), 0U);
}

TEST_P(SoundServerDevicesTest, TheDesktopsDefaultMicrophoneLeadsTheListAndIsCleaned) {
  auto second = server_->add_test_microphone("Second Microphone");
  ASSERT_TRUE(second) << second.error().chain();
  ASSERT_TRUE(server_->set_default_source(second->source));
  auto devices = install_audio_devices();
  ASSERT_TRUE(devices) << devices.error().chain();

  // The page fills its menu from this command and, on a fresh start, sends
  // the first name before it starts the engine.
  const std::vector<std::string> names = listed_names(list_input_devices());
  EXPECT_EQ(names, (std::vector<std::string>{"Second Microphone", "Test Microphone"}));
  ASSERT_FALSE(names.empty());
  for (const std::optional<std::string>& chosen : {std::optional<std::string>(names.front()),
                                                   std::optional<std::string>()}) {
    SCOPED_TRACE(chosen.value_or("no microphone chosen"));
    engine::EngineSettings settings;
    settings.input_device = chosen;
    engine::Engine engine(settings, delay_denoisers());
    ASSERT_TRUE(engine.start());
    EXPECT_EQ(engine.input_name, "Second Microphone");
    engine.stop();
  }

  // The desktop's default changes while the program runs: the list follows
  // it, the other microphones keep their order.
  ASSERT_TRUE(server_->set_default_source(mic_.source));
  EXPECT_TRUE(eventually([] {
    auto listed = engine::list_input_devices();
    return listed && !listed->empty() && listed->front() == "Test Microphone";
  }));
  EXPECT_EQ(listed_names(list_input_devices()), (std::vector<std::string>{"Test Microphone", "Second Microphone"}));
}

TEST_P(SoundServerDevicesTest, ACallRoutedIntoANullSinkIsCleanedByTheReceivePath) {
  ASSERT_TRUE(server_->add_speakers("speakers", "Test Speakers"));
  ASSERT_TRUE(server_->set_default_sink("speakers"));
  ASSERT_TRUE(server_->control().load_module(
      "module-null-sink",
      "sink_name=call_sink rate=48000 channels=1 channel_map=mono sink_properties='device.description=\"Call sink\"'"));
  auto devices = install_audio_devices();
  ASSERT_TRUE(devices) << devices.error().chain();

  // Offered in the receive menu, never among the microphones; the program's
  // own devices are in neither.
  const std::vector<std::string> virtual_names = listed_names(list_virtual_input_devices());
  const std::vector<std::string> real_names = listed_names(list_input_devices());
  EXPECT_EQ(std::ranges::count(virtual_names, std::string("Call sink (câble virtuel)")), 1);
  EXPECT_EQ(std::ranges::count(real_names, std::string("Call sink (câble virtuel)")), 0);
  for (const auto* names : {&virtual_names, &real_names}) {
    for (const std::string& name : *names) EXPECT_EQ(name.find("ORVENA"), std::string::npos) << name;
  }

  // The call's sound played into the sink reaches the speakers through the
  // receive path.
  pt::TestPlayer call(server_->control(), "call_sink", bursts(4.0), kRate, 1);
  ASSERT_TRUE(call.ok()) << call.ok().error().chain();
  pt::TestRecorder reference(server_->control(), "call_sink.monitor", kRate, 1);
  pt::TestRecorder heard(server_->control(), "speakers.monitor", kRate, 2);
  ASSERT_TRUE(reference.ok() && heard.ok());
  engine::Engine engine(engine::EngineSettings{}, delay_denoisers());
  ASSERT_TRUE(engine.start_receive("Call sink (câble virtuel)"));
  ASSERT_TRUE(eventually([&] { return heard.samples().size() >= 2 * 3 * kRate; }));
  engine.stop_receive();

  const auto reference_start = reference.first_frame_us();
  const auto heard_start = heard.first_frame_us();
  ASSERT_TRUE(reference_start && heard_start);
  const pt::DelayEstimate delay = pt::estimate_delay(reference.samples(), 1, *reference_start, heard.samples(), 2,
                                                     *heard_start, kRate, 500.0);
  EXPECT_GT(delay.correlation, 0.5);
  EXPECT_GE(delay.delay_ms, kDenoiserLatency * 1000.0 / kRate);
}

TEST_P(SoundServerDevicesTest, TheUsersDefaultMicrophoneComesBackAfterACrash) {
  // The user's default is not the first microphone: falling back to the
  // first real input would be wrong.
  auto own = server_->add_test_microphone("Own Microphone");
  ASSERT_TRUE(own) << own.error().chain();
  ASSERT_TRUE(server_->set_default_source(own->source));
  const fs::path home = temporary_folder("orvena_crash_default");
  const fs::path config = home / "config";
  const fs::path remembered = config / "system_mic_previous.json";

  // A run switches the desktop's default to "ORVENA Microphone" and is killed.
  {
    Launch run(SWITCH_AND_WAIT, {config.string()}, server_->address(), home, Launch::Bus::kSession, "run.log");
    const bool switched = eventually([&] { return server_default_source(*server_) == "orvena_microphone"; });
    EXPECT_EQ(file_text(remembered), R"({"name":"Own Microphone"})");
    struct stat info {};
    EXPECT_EQ(stat(remembered.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    run.signal(SIGKILL);
    EXPECT_EQ(run.wait(), -1);
    ASSERT_TRUE(switched) << run.log();
  }

  // The next run finds its microphone as the default and, when it restores
  // (here: at quit), gives the user's own default back.
  {
    auto devices = install_audio_devices();
    ASSERT_TRUE(devices) << devices.error().chain();
    ASSERT_NE(devices->published, nullptr);
    EXPECT_TRUE(devices->published->reused());
    EXPECT_EQ(pt::default_hal_device(true), pt::find_hal_device("ORVENA Microphone", true));
    load_previous_default_input(config);
    restore_default_mic();
    // PipeWire's session manager takes up a default a moment after it is set.
    EXPECT_TRUE(eventually([&] { return server_default_source(*server_) == own->source; }))
        << server_default_source(*server_);
    EXPECT_FALSE(fs::exists(remembered));
  }
  coreaudio::install_providers({});
  load_previous_default_input(std::nullopt);
  fs::remove_all(home);
}

INSTANTIATE_TEST_SUITE_P(Servers, SoundServerDevicesTest, every_server_kind(), server_kind_test_name);

TEST(AudioDeviceChoice, EnvironmentForcesEitherSetAndAMissingServerFallsBack) {
  coreaudio::HostClock::instance().use_real_time();
  struct Case {
    const char* value;
    bool valid;
    std::optional<DeviceSet> set;
  };
  for (const Case& c : {Case{nullptr, true, std::nullopt}, Case{"", true, std::nullopt},
                        Case{"pulse", true, DeviceSet::kSoundServer}, Case{"simulated", true, DeviceSet::kSimulated},
                        Case{"alsa", false, std::nullopt}}) {
    auto forced = forced_device_set(c.value);
    EXPECT_EQ(forced.has_value(), c.valid) << (c.value ? c.value : "(unset)");
    if (forced) {
      EXPECT_EQ(*forced, c.set);
    }
  }

  setenv("PULSE_SERVER", "unix:/nonexistent/orvena/native", 1);
  setenv("ORVENA_AUDIO_DEVICES", "pulse", 1);
  EXPECT_FALSE(install_audio_devices());
  unsetenv("ORVENA_AUDIO_DEVICES");
  {
    auto devices = install_audio_devices();
    ASSERT_TRUE(devices) << devices.error().chain();
    EXPECT_EQ(devices->set, DeviceSet::kSimulated);
    EXPECT_EQ(std::ranges::count(pt::hal_device_names(), std::string("Simulated Microphone")), 1);
  }
  coreaudio::install_providers({});
  unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace orvena::app
