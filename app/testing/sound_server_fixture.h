// What the tests of the program's devices on a private sound server share:
// the fixture (a private server of either kind, with a test microphone as
// the desktop's default, found by the program through PULSE_SERVER), the
// test signals and what the server says; launch.h starts the program itself.
//
//   TEST_P(SoundServerDevicesTest, Something) {
//     auto devices = install_audio_devices();
//     pt::TestPlayer player(server_->control(), mic_.feed_sink, bursts(4.0), kRate, 1);
//     EXPECT_TRUE(eventually([&] { return sources_named(*server_, "ORVENA Microphone") == 1; }));
//   }
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/engine_commands.h"
#include "app/testing/launch.h"
#include "engine/denoise/testing/delay_denoiser.h"
#include "engine/engine.h"
#include "platform/coreaudio/device_provider.h"
#include "platform/coreaudio/host_time.h"
#include "platform/coreaudio/pulse/testing/test_server.h"

namespace orvena::app::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace pulse = coreaudio::pulse;
namespace pt = coreaudio::pulse::testing;

inline constexpr std::uint32_t kRate = 48000;
inline constexpr std::size_t kDenoiserLatency = 480;

inline fs::path temporary_folder(const char* prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "_XXXXXX")).string();
  EXPECT_NE(mkdtemp(pattern.data()), nullptr);
  return pattern;
}

inline engine::DenoiserFactories delay_denoisers() {
  auto make = [] {
    return std::unique_ptr<engine::DenoiseEngine>(
        std::make_unique<engine::testing::DelayDenoiser>(kDenoiserLatency, 1.0f, true));
  };
  return {[make]() -> Expected<std::unique_ptr<engine::DenoiseEngine>> { return make(); }, make};
}

// Noise bursts of RMS 0.1 (the gain control's target) with silent gaps: one
// clear correlation peak, a level the chain leaves alone.
inline std::vector<float> bursts(double seconds) {
  std::mt19937 rng(19);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> signal(static_cast<std::size_t>(kRate * seconds));
  for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = (i * 5 / kRate) % 2 == 0 ? noise(rng) : 0.0f;
  return signal;
}

// Noise of RMS 0.1 (the gain control's target): a clear correlation peak,
// a level the chain leaves alone, and never a sample of digital silence, so
// a run of it in a recording is a gap.
inline std::vector<float> noise(double seconds) {
  std::mt19937 rng(23);
  std::normal_distribution<float> normal(0.0f, 0.1f);
  std::vector<float> signal(static_cast<std::size_t>(kRate * seconds));
  for (float& x : signal) x = normal(rng);
  return signal;
}

inline double rms(const std::vector<float>& samples, std::uint32_t channels, double last_seconds) {
  const auto count = std::min(samples.size(), static_cast<std::size_t>(kRate * last_seconds) * channels);
  double sum = 0.0;
  for (std::size_t i = samples.size() - count; i < samples.size(); i += channels) sum += double{samples[i]} * samples[i];
  return count == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(count / channels));
}

// The indices of the server's modules that the program made (marked as published).
inline std::vector<std::uint32_t> published_module_indices(pt::TestServer& server) {
  auto modules = server.control().modules();
  EXPECT_TRUE(modules);
  std::vector<std::uint32_t> indices;
  if (!modules) return indices;
  for (const pulse::ModuleInfo& m : *modules) {
    if (m.argument.find("orvena.published=microphone") != std::string::npos) indices.push_back(m.index);
  }
  return indices;
}

inline std::size_t published_modules(pt::TestServer& server) { return published_module_indices(server).size(); }

inline std::string server_default_source(pt::TestServer& server) {
  auto info = server.control().server_info();
  return info ? info->default_source : "(no answer)";
}

// The names a device list command answers the page with.
inline std::vector<std::string> listed_names(const Expected<RecordJson>& listed) {
  EXPECT_TRUE(listed);
  std::vector<std::string> names;
  if (!listed) return names;
  for (const auto& device : *listed) names.push_back(device.at("name").get<std::string>());
  return names;
}

inline std::size_t sources_named(pt::TestServer& server, const std::string& description) {
  auto sources = server.control().sources();
  EXPECT_TRUE(sources);
  if (!sources) return 0;
  return static_cast<std::size_t>(
      std::ranges::count_if(*sources, [&](const pulse::DeviceInfo& s) { return s.description == description; }));
}

// A private sound server of the kind server_kind() names, with a test
// microphone as its default source, which the program finds as libpulse
// does on a desktop.
class SoundServerFixture : public ::testing::Test {
 protected:
  virtual pt::ServerKind server_kind() const = 0;

  void SetUp() override {
    coreaudio::HostClock::instance().use_real_time();
    auto server = pt::TestServer::start(server_kind());
    ASSERT_TRUE(server) << server.error().chain();
    server_ = std::move(*server);
    setenv("PULSE_SERVER", server_->address().c_str(), 1);
    unsetenv("ORVENA_AUDIO_DEVICES");
    auto mic = server_->add_test_microphone("Test Microphone");
    ASSERT_TRUE(mic) << mic.error().chain();
    mic_ = *mic;
    ASSERT_TRUE(server_->set_default_source(mic_.source));
  }
  void TearDown() override {
    coreaudio::install_providers({});
    server_.reset();
    unsetenv("PULSE_SERVER");
  }

  std::unique_ptr<pt::TestServer> server_;
  pt::TestMicrophone mic_;
};

// How far apart two measures of the cleaned voice's delay may be when the
// feed was made anew (a republish, a server's return) under the same engine
// level: the engine's level swings by a 10 ms frame between two pushes and a
// new feed settles anywhere in that swing, as one made at start does.
// PipeWire's server hands a recording its audio a cycle of its graph (512
// frames) at a time, late by anything up to one: each measure there is that
// rough. A feed that met the engine badly left 60 ms more.
inline double delay_swing_ms(pt::ServerKind kind) { return kind == pt::ServerKind::kPipeWire ? 16.0 : 10.0; }

// Every kind of server a desktop runs; tests are named after it
// (".../PulseAudio", ".../PipeWire").
inline auto every_server_kind() { return ::testing::Values(pt::ServerKind::kPulseAudio, pt::ServerKind::kPipeWire); }

// A test run against each kind of server:
//   TEST_P(SoundServerDevicesTest, Something) { ... }
//   INSTANTIATE_TEST_SUITE_P(Servers, SoundServerDevicesTest, every_server_kind(), server_kind_test_name);
class SoundServerDevicesTest : public SoundServerFixture, public ::testing::WithParamInterface<pt::ServerKind> {
 protected:
  pt::ServerKind server_kind() const override { return GetParam(); }
};

inline std::string server_kind_test_name(const ::testing::TestParamInfo<pt::ServerKind>& info) {
  return pt::server_kind_name(info.param);
}

// The most frames of digital silence in a row on the first channel, from
// the first sound on, up to sample `until`.
inline std::size_t longest_silence(const std::vector<float>& samples, std::size_t channels, std::size_t until) {
  std::size_t first = 0;
  while (first < samples.size() && samples[first] == 0.0f) first += channels;
  std::size_t longest = 0;
  std::size_t run = 0;
  for (std::size_t i = first; i < until && i < samples.size(); i += channels) {
    run = samples[i] == 0.0f ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

}  // namespace orvena::app::testing
