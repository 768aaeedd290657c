// The program's devices on a private sound server: the engine cleaning the
// server's test microphone into "ORVENA Output", and another client recording
// "ORVENA Microphone" from the server.
#include "app/audio_devices.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>

#include "engine/denoise/testing/delay_denoiser.h"
#include "engine/engine.h"
#include "platform/coreaudio/host_time.h"
#include "platform/coreaudio/pulse/testing/hal_units.h"
#include "platform/coreaudio/pulse/testing/test_server.h"
#include "platform/coreaudio/pulse/testing/test_streams.h"

namespace orvena::app {
namespace {

using namespace std::chrono_literals;
namespace pulse = coreaudio::pulse;
namespace pt = coreaudio::pulse::testing;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kDenoiserLatency = 480;

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

engine::DenoiserFactories delay_denoisers() {
  auto make = [] {
    return std::unique_ptr<engine::DenoiseEngine>(
        std::make_unique<engine::testing::DelayDenoiser>(kDenoiserLatency, 1.0f, true));
  };
  return {[make]() -> Expected<std::unique_ptr<engine::DenoiseEngine>> { return make(); }, make};
}

// Noise bursts of RMS 0.1 (the gain control's target) with silent gaps: one
// clear correlation peak, a level the chain leaves alone.
std::vector<float> bursts(double seconds) {
  std::mt19937 rng(19);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> signal(static_cast<std::size_t>(kRate * seconds));
  for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = (i * 5 / kRate) % 2 == 0 ? noise(rng) : 0.0f;
  return signal;
}

double rms(const std::vector<float>& samples, std::uint32_t channels, double last_seconds) {
  const auto count = std::min(samples.size(), static_cast<std::size_t>(kRate * last_seconds) * channels);
  double sum = 0.0;
  for (std::size_t i = samples.size() - count; i < samples.size(); i += channels) sum += double{samples[i]} * samples[i];
  return count == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(count / channels));
}

// Modules of the server that the program made (marked as published).
std::size_t published_modules(pt::TestServer& server) {
  auto modules = server.control().modules();
  EXPECT_TRUE(modules);
  if (!modules) return 0;
  return static_cast<std::size_t>(std::ranges::count_if(*modules, [](const pulse::ModuleInfo& m) {
    return m.argument.find("orvena.published=microphone") != std::string::npos;
  }));
}

std::size_t sources_named(pt::TestServer& server, const std::string& description) {
  auto sources = server.control().sources();
  EXPECT_TRUE(sources);
  if (!sources) return 0;
  return static_cast<std::size_t>(
      std::ranges::count_if(*sources, [&](const pulse::DeviceInfo& s) { return s.description == description; }));
}

class SoundServerDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    coreaudio::HostClock::instance().use_real_time();
    auto server = pt::TestServer::start();
    ASSERT_TRUE(server) << server.error().chain();
    server_ = std::move(*server);
    // The program finds the server as libpulse does on a desktop.
    setenv("PULSE_SERVER", server_->address().c_str(), 1);
    unsetenv("ORVENA_AUDIO_DEVICES");
    auto mic = server_->add_test_microphone("Test Microphone");
    ASSERT_TRUE(mic) << mic.error().chain();
    mic_ = *mic;
    ASSERT_TRUE(server_->control().set_default_source(mic_.source));
  }
  void TearDown() override {
    coreaudio::install_providers({});
    server_.reset();
    unsetenv("PULSE_SERVER");
  }

  std::unique_ptr<pt::TestServer> server_;
  pt::TestMicrophone mic_;
};

TEST_F(SoundServerDevicesTest, EngineCleansTheServersMicrophoneIntoThePublishedMicrophone) {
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

class DeviceLossTest : public SoundServerDevicesTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DeviceLossTest, StopsTheEngineCleanly) {
  const bool kill_server = GetParam();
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

INSTANTIATE_TEST_SUITE_P(MidRun, DeviceLossTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ServerKilled" : "MicrophoneUnplugged"; });

TEST_F(SoundServerDevicesTest, ExitRemovesThePublishedMicrophoneAndLeftoversAreNeverDoubled) {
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
  const std::string program = ORVENA_PROGRAM;
  std::vector<std::string> args{program};
  std::vector<std::string> env{"PULSE_SERVER=" + server_->address(), "ORVENA_LOG=error", "NO_COLOR=1"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Its output goes nowhere: nothing it starts may hold the test's output open.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&quiet, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &quiet, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&quiet);
  ASSERT_EQ(spawned, 0);
  const bool published = eventually([&] { return sources_named(*server_, "ORVENA Microphone") == 1; });
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(published);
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
