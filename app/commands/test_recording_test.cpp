/*
 * Records short takes from simulated microphones through record_test_take, then checks what lands
 * in the slot and what the speakers play. The fixture installs the device set, builds the engine
 * state with delay denoisers and runs a clock driver, so no real hardware is needed. The slot
 * links the steps: a take fills it, the play commands read from it, and a failed take must leave
 * it as it was. The strength test at the end stands apart and needs no devices.
 */
#include "app/commands/test_recording.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/commands/testing/shell_fixture.h"
#include "common/log.h"
#include "engine/testing/clock_driver.h"

namespace orvena::app {
namespace {

using namespace app::testing;
using namespace std::chrono_literals;

// An empty span gives 0 instead of the NaN that 0/0 would produce. Squares are summed in double to
// limit rounding over long takes.
double rms(std::span<const float> samples) {
  double sum = 0.0;
  for (float x : samples) sum += static_cast<double>(x) * x;
  return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// The left channel of what the speakers played, from the first sound on.
std::vector<float> played_left(const sim::SimulatedDevice& speakers) {
  // The speakers have two output channels, so left samples sit at the even indexes. When nothing
  // sounded, find_if returns the end and the result is empty.
  const std::vector<float> interleaved = speakers.captured();
  std::vector<float> left;
  for (std::size_t i = 0; i < interleaved.size(); i += 2) left.push_back(interleaved[i]);
  const auto first = std::find_if(left.begin(), left.end(), [](float x) { return x != 0.0f; });
  return {first, left.end()};
}

// Noise on the default microphone, silence on the USB one, speakers that keep
// what they play; device time runs ten times faster than real time.
class TestRecording : public ::testing::Test {
 protected:
  static sim::SimulatedSystemConfig devices() {
    // The indexes below follow the order in standard_devices: 0 is the built-in microphone, 1 the
    // USB one, 2 the speakers.
    sim::SimulatedSystemConfig config = standard_devices();
    config.devices[0].source = {.kind = sim::SourceKind::kNoise, .level = 0.1};
    config.devices[1].source = {.kind = sim::SourceKind::kSilence};
    config.devices[2].sink = {.kind = sim::SinkKind::kMemory, .seconds = 12.0};
    return config;
  }
  // Members are built in this order and destroyed in reverse: the devices are in place before the
  // engine state is made, and the clock driver is made last and goes first.
  std::shared_ptr<sim::SimulatedSystem> system_ = install_devices(devices());
  log::ScopedCapture capture_{"warn"};
  EngineWrapper state_{engine::EngineSettings{}, delay_denoisers()};
  RecordingState slot_;
  engine::testing::ClockDriver clock_{10ms};
};

TEST_F(TestRecording, RecordsCleansAndPlaysBack) {
  // With an empty slot both play commands must fail with the same message.
  for (auto play : {test_play_original, test_play_cleaned}) {
    const Status nothing = play(slot_);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().message(), "No recording available");
  }
  EXPECT_FALSE(test_has_recording(slot_));

  // The engine's chosen microphone is silent; an empty name records from the
  // recorder's own choice, the default input.
  state_.engine.settings.input_device = kUsbMic;
  auto result = record_test_take(state_, slot_, "", "high", 1.0);
  ASSERT_TRUE(result) << result.error().chain();
  // One second at 48000 samples per second gives 48000 samples; comparing the dumped text also
  // fixes the key names and their order.
  EXPECT_EQ(to_json(*result).dump(), R"({"duration_secs":1.0,"samples":48000})");
  ASSERT_TRUE(test_has_recording(slot_));
  const engine::Recording take = *slot_.recording;
  const double original_rms = rms(take.original);
  EXPECT_GT(original_rms, 0.03) << "the noise of the default input, not the silent USB microphone";
  ASSERT_EQ(take.cleaned.size(), take.original.size());
  EXPECT_LT(rms(take.cleaned), original_rms / 4) << "the noise is cleaned away";

  ASSERT_TRUE(test_play_original(slot_));
  const std::vector<float> played = played_left(*system_->device(kSpeakers));
  // std::equal gets no end for the played side, so this length check must come first to keep it
  // inside the vector.
  ASSERT_GE(played.size(), take.original.size());
  // played_left drops leading zeros, so the take's own leading zeros are skipped too, which lines
  // the two up.
  const auto first_sound = std::find_if(take.original.begin(), take.original.end(), [](float x) { return x != 0.0f; });
  EXPECT_TRUE(std::equal(first_sound, take.original.end(), played.begin())) << "the take itself is played";

  // captured() counts both channels, so playing 48000 cleaned samples must add at least 96000
  // values.
  const std::size_t before = system_->device(kSpeakers)->captured().size();
  ASSERT_TRUE(test_play_cleaned(slot_));
  EXPECT_GE(system_->device(kSpeakers)->captured().size(), before + 2 * take.cleaned.size());
}

TEST_F(TestRecording, ThirtySecondsRecordAtMostTen) {
  auto result = record_test_take(state_, slot_, kBuiltInMic, "auto", 30.0);
  ASSERT_TRUE(result) << result.error().chain();
  // Ten seconds at 48000 per second is 480000 samples; the lower bound tolerates 5000 fewer, about
  // 0.1 s.
  EXPECT_LE(result->samples, 480'000u);
  EXPECT_GE(result->samples, 475'000u);
  EXPECT_EQ(result->duration_secs, static_cast<float>(result->samples) / 48000.0f) << "the length actually recorded";
}

// The page's JSON number may lie past the float range; the recorder is asked
// for the longest take a float can say, never for what a float cannot hold.
TEST_F(TestRecording, BeyondTheFloatRangeIsTheLongestTake) {
  // 1e300 is finite as a double but far above the largest float, about 3.4e38.
  for (const double seconds : {1e300, std::numeric_limits<double>::infinity()}) {
    log::ScopedCapture records("orvena_engine::test_recorder=info");
    auto result = record_test_take(state_, slot_, kBuiltInMic, "auto", seconds);
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_LE(result->samples, 480'000u) << seconds;
    // Stays empty if no such entry was logged, so the comparison below fails in that case too.
    std::string asked;
    for (const auto& entry : records.sink().entries()) {
      if (entry.message == "Recording started") asked = entry.field("duration_secs");
    }
    EXPECT_EQ(asked, log::display(std::numeric_limits<float>::max())) << seconds;
  }
}

TEST_F(TestRecording, FailedTakeKeepsThePreviousOne) {
  ASSERT_TRUE(record_test_take(state_, slot_, "", "auto", 0.2));
  // Copied out of the slot, so that the comparison does not depend on what a failed take does
  // there.
  const std::vector<float> previous = slot_.recording->original;
  // An unknown device name and two negative lengths, one only just below zero, each with its exact
  // message.
  const std::tuple<const char*, double, const char*> failures[] = {
      {"Nobody", 1.0, "Input device 'Nobody' not found"},
      {"", -1.0, "Durée d'enregistrement invalide."},
      {kBuiltInMic, -0.001, "Durée d'enregistrement invalide."},
  };
  for (const auto& [device, seconds, text] : failures) {
    const auto failed = record_test_take(state_, slot_, device, "auto", seconds);
    ASSERT_FALSE(failed) << text;
    EXPECT_EQ(failed.error().message(), text);
    ASSERT_TRUE(test_has_recording(slot_));
    EXPECT_EQ(slot_.recording->original, previous) << text;
  }
  EXPECT_TRUE(test_play_original(slot_)) << "the previous take still plays";
}

TEST(TestRecordingStrength, UnknownNamesMeanAuto) {
  // Matching is case-sensitive: "high" is High, but "HIGH" falls back to Auto, as does an empty
  // name.
  const std::pair<const char*, engine::Strength> cases[] = {
      {"low", engine::Strength::Low},   {"medium", engine::Strength::Medium}, {"high", engine::Strength::High},
      {"auto", engine::Strength::Auto}, {"Auto", engine::Strength::Auto},     {"HIGH", engine::Strength::Auto},
      {"", engine::Strength::Auto},
  };
  for (const auto& [name, strength] : cases) EXPECT_EQ(test_take_strength(name), strength) << name;
}

}  // namespace
}  // namespace orvena::app
