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
#include <random>
#include <thread>
#include <tuple>

#include "app/commands/engine_commands.h"
#include "app/commands/engine_wrapper.h"
#include "app/supervisor/supervisor.h"
#include "app/system_mic/system_mic.h"
#include "app/testing/sound_server_fixture.h"
#include "engine/capture.h"
#include "engine/engine.h"
#include "platform/coreaudio/host_time.h"
#include "platform/coreaudio/pulse/testing/hal_units.h"
#include "platform/coreaudio/pulse/testing/test_server.h"
#include "platform/coreaudio/pulse/testing/test_streams.h"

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
  pt::TestRecorder published(server_->control(), audioserver::SoundServerMicrophone::kSourceName, kRate, 2);
  ASSERT_TRUE(reference.ok() && published.ok());

  engine::Engine engine(engine::EngineSettings{}, delay_denoisers());
  ASSERT_TRUE(engine.start());
  EXPECT_EQ(engine.input_name, "Test Microphone");
  ASSERT_TRUE(eventually([&] { return published.samples().size() >= 2 * 3 * kRate; }));
  engine.stop();

  const std::vector<float> heard = published.samples();
  const auto reference_start = reference.first_frame_us();
  const auto published_start = published.first_frame_us();
  ASSERT_TRUE(reference_start && published_start);
  const pt::DelayEstimate delay =
      pt::estimate_delay(reference.samples(), 1, *reference_start, heard, 2, *published_start, kRate, 500.0);
  std::printf("microphone to published microphone: %.1f ms (correlation %.2f)\n", delay.delay_ms, delay.correlation);
  // The signal arrives: the same waveform, at the microphone's level, after
  // at least the denoiser's look-ahead and well within half a second.
  EXPECT_GT(delay.correlation, 0.5);
  EXPECT_GE(delay.delay_ms, kDenoiserLatency * 1000.0 / kRate);
  EXPECT_LT(delay.delay_ms, 400.0);
  const double in = rms(reference.samples(), 1, 2.0);
  const double out = rms(heard, 2, 2.0);
  EXPECT_NEAR(20.0 * std::log10(out / in), 0.0, 3.0) << in << " -> " << out;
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


// A stall of the sound server (stopped for a moment, as a loaded desktop may
// hold it back for 20-40 ms now and then) is heard only beyond what the feed
// keeps in it: a short one leaves no gap and counts nothing, where a buffer
// of 15-20 ms beside the engine's own cushion left a gap; a long one leaves
// a gap that the engine's metrics count in full, never silently.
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
  // PulseAudio's sinks make up the time they missed once the server runs
  // again, from what the feed keeps in them. PipeWire's PulseAudio server,
  // stopped, holds every stream made through it, the recorders' too, while
  // PipeWire's graph goes on without them: the cycles missed are nobody's,
  // and the recording goes on after the stall as it was before.
  bool heard() const { return stall().heard && server_kind() == pt::ServerKind::kPulseAudio; }
};

TEST_P(ServerStallTest, IsHeardOnlyBeyondTheFeedsCushionAndThenCounted) {
  auto devices = install_audio_devices();
  ASSERT_TRUE(devices) << devices.error().chain();
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> signal(static_cast<std::size_t>(kRate * 8.0));
  for (float& x : signal) x = noise(rng);
  pt::TestPlayer player(server_->control(), mic_.feed_sink, signal, kRate, 1);
  pt::TestRecorder reference(server_->control(), mic_.source, kRate, 1);
  pt::TestRecorder published(server_->control(), audioserver::SoundServerMicrophone::kSourceName, kRate, 2);
  ASSERT_TRUE(player.ok() && reference.ok() && published.ok());
  engine::Engine engine(engine::EngineSettings{}, delay_denoisers());
  ASSERT_TRUE(engine.start());
  const auto& metrics = *engine.metrics;
  // Well into the stream, once the feed's cushion has been built.
  ASSERT_TRUE(eventually([&] { return rms(published.samples(), 2, 0.5) > 0.01; }));
  std::this_thread::sleep_for(1s);
  const std::uint64_t glitches = metrics.device_glitches.load();
  const std::uint64_t inserted = metrics.inserted_frames.load();
  ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(stall().length);
  ASSERT_EQ(::kill(server_->pid(), SIGCONT), 0);
  const std::size_t until = published.samples().size() + 2 * kRate;
  ASSERT_TRUE(eventually([&] { return published.samples().size() >= until; }));
  engine.stop();

  const std::size_t longest = longest_silence(published.samples(), 2, until);
  // A loaded machine may starve the test microphone's own player while the
  // server is stopped: a gap there reaches the recording through the engine.
  const std::size_t upstream = longest_silence(reference.samples(), 1, reference.samples().size());
  if (heard()) {
    EXPECT_GT(metrics.device_glitches.load(), glitches);
    EXPECT_GT(longest, kRate / 10) << "frames of silence in a row";
    // Counted in full as silence made up, the end of the gap included (the
    // first audio after it reaches a server that has moved on). The test
    // microphone's own gap (its player waited for the stalled server too)
    // may run into it: no device of the program made that part.
    const std::uint64_t counted = metrics.inserted_frames.load() - inserted;
    EXPECT_GE(counted + upstream + pulse::whole_microsecond_frames(kRate), longest) << "frames counted against heard";
  } else {
    // The test microphone's player keeps 40 ms in the server: when even it
    // ran dry, the loaded machine held the server's main thread for longer
    // than the feed's cushion too, and the stall was no short one. PipeWire's
    // server, once it runs again, leaves a cycle of its graph's silence in
    // the test microphone.
    if (upstream > 0) {
      GTEST_SKIP() << "the test microphone had a gap of its own (" << upstream << " frames in a row)";
    }
    EXPECT_EQ(metrics.device_glitches.load(), glitches);
    EXPECT_LT(longest, 10U) << "frames of silence in a row";
  }
}

INSTANTIATE_TEST_SUITE_P(Stall, ServerStallTest,
                         ::testing::Combine(every_server_kind(),
                                            ::testing::Values(ServerStall{20ms, false}, ServerStall{300ms, true})),
                         [](const auto& info) {
                           return std::string(std::get<1>(info.param).heard ? "Long_" : "Short_") +
                                  pt::server_kind_name(std::get<0>(info.param));
                         });

// The sound server dies and starts again at the same address: its devices
// come back, "ORVENA Microphone" is published again, and the supervisor
// brings the engine back as after an unplugged microphone; another program
// records the cleaned voice again.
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
  std::vector<std::string> events;
  std::atomic<bool> stop{false};
  std::thread watchdog([&] {
    Supervisor supervisor(
        state,
        [&](std::string_view event, std::string) {
          std::lock_guard lock(events_mutex);
          events.emplace_back(event);
          return Status{};
        },
        system_supervisor_clock());
    while (!stop.load()) supervisor.poll();
  });
  auto seen = [&](const char* event) {
    std::lock_guard lock(events_mutex);
    return std::ranges::count(events, std::string(event));
  };

  server_->kill();
  ASSERT_TRUE(eventually([&] { return seen("engine-recovering") > 0; }));
  ASSERT_TRUE(server_->restart());
  auto mic = server_->add_test_microphone("Test Microphone");
  ASSERT_TRUE(mic) << mic.error().chain();
  ASSERT_TRUE(server_->set_default_source(mic->source));
  EXPECT_TRUE(eventually([&] { return sources_named(*server_, "ORVENA Microphone") == 1; }))
      << "the microphone is published again";
  EXPECT_TRUE(eventually([&] { return seen("engine-recovered") > 0; }, 60s)) << "the supervisor brings the engine back";

  pt::TestPlayer player(server_->control(), mic->feed_sink, bursts(4.0), kRate, 1);
  pt::TestRecorder reference(server_->control(), mic->source, kRate, 1);
  pt::TestRecorder published(server_->control(), audioserver::SoundServerMicrophone::kSourceName, kRate, 2);
  ASSERT_TRUE(player.ok() && reference.ok() && published.ok());
  ASSERT_TRUE(eventually([&] { return published.samples().size() >= 3 * 3 * kRate; }));
  const double in = rms(reference.samples(), 1, 2.0);
  const double out = rms(published.samples(), 2, 2.0);
  EXPECT_NEAR(20.0 * std::log10(out / in), 0.0, 3.0) << in << " -> " << out;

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
