/*
 * Runs set_sample_rate against simulated devices on a stepped clock. Tests that need the wait
 * start the call on a second thread, hold until it waits on the clock, then advance time and
 * collect the result. Delays and notifications are set up before the call starts.
 */
#include "audio-io/sample_rate.h"

#include <gtest/gtest.h>

#include <future>

#include "audio-io/test_support.h"

namespace orvena::audio_io {
namespace {

using namespace std::chrono_literals;
using testing::advance;

class SampleRateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::sim::SimulatedSystemConfig config;
    config.devices.push_back({.name = "Mic", .input_channels = 1,
                              .available_rates = {{44100, 44100}, {48000, 48000}, {96000, 96000}}});
    config.devices.push_back({.name = "Wide", .input_channels = 1, .available_rates = {{8000, 192000}}});
    system_ = testing::install_stepped(config);
    mic_ = system_->device("Mic");
  }
  // Success, timeout and early failure alike must leave no listener registered.
  void TearDown() override { EXPECT_EQ(coreaudio::property_listener_count(), 0U); }

  // Runs set_sample_rate on its own thread and lets the test move time once
  // the call is waiting for its confirmation.
  std::future<Result<void, BuildStreamError>> start(std::uint32_t rate) {
    auto future = std::async(std::launch::async, [id = mic_->id(), rate] { return set_sample_rate(id, rate); });
    // Time must not move before the call has fixed its deadline, or the deadline would shift by
    // the amount advanced.
    coreaudio::HostClock::instance().wait_for_waiters(1);
    return future;
  }

  std::shared_ptr<testing::sim::SimulatedSystem> system_;
  testing::sim::SimulatedDevice* mic_ = nullptr;
};

TEST_F(SampleRateTest, CurrentRateReturnsAtOnceWithoutAListener) {
  // Reading the rate list would fail: the call must not get that far.
  mic_->fail_property_reads(kAudioDevicePropertyAvailableNominalSampleRates, kAudioObjectPropertyScopeWildcard, -1);
  EXPECT_TRUE(set_sample_rate(mic_->id(), 48000));
}

TEST_F(SampleRateTest, OnlyExactSingleRatesAreAccepted) {
  // 44100 lies inside the range of "Wide" but is no single-rate entry; 32000 is missing from the
  // list of "Mic".
  for (auto [device, rate] : {std::pair{"Wide", 44100U}, std::pair{"Mic", 32000U}}) {
    SCOPED_TRACE(device);
    auto result = set_sample_rate(system_->device(device)->id(), rate);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), BuildStreamError::stream_config_not_supported());
  }
}

TEST_F(SampleRateTest, ConfirmedChangeSucceeds) {
  mic_->set_rate_change_delay(40ms);
  auto result = start(44100);
  advance(40ms);
  EXPECT_TRUE(result.get());
  EXPECT_EQ(mic_->nominal_rate(), 44100.0);
}

TEST_F(SampleRateTest, ChangeNeverConfirmedTimesOutAfterOneSecond) {
  mic_->set_rate_change_delay(std::nullopt);
  auto result = start(96000);
  advance(999ms);
  // Polls without waiting: at 999 ms the call must still be running, and the next millisecond
  // brings it exactly to the deadline.
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
  advance(1ms);
  auto outcome = result.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().to_string(),
            "A backend-specific error has occurred: timeout waiting for sample rate update for device");
}

TEST_F(SampleRateTest, UnrelatedNotificationsDoNotShortenTheOneSecondBudget) {
  // Notifications at 0.3 s and 0.5 s report the old rate; the change itself
  // arrives at 0.9 s, inside the budget of 1 second counted from the first wait.
  mic_->set_rate_change_delay(900ms);
  mic_->notify(kAudioDevicePropertyNominalSampleRate, 300ms);
  mic_->notify(kAudioDevicePropertyNominalSampleRate, 500ms);
  auto result = start(44100);
  // Stops 50 ms short of the deadline, so success can come only from the change at 900 ms, after
  // both old-rate reports were skipped.
  advance(950ms);
  EXPECT_TRUE(result.get());
}

TEST_F(SampleRateTest, ConfirmationAfterTheBudgetIsATimeout) {
  mic_->set_rate_change_delay(1200ms);
  mic_->notify(kAudioDevicePropertyNominalSampleRate, 300ms);
  auto result = start(44100);
  // One step passes both the deadline at 1.0 s and the change at 1.2 s. The late message may be
  // queued when the waiter wakes, yet its time stamp rules it out.
  advance(1300ms);
  auto outcome = result.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().err.description, "timeout waiting for sample rate update for device");
}

TEST_F(SampleRateTest, RefusedChangeMapsTheStatus) {
  // The very first read of the rate fails here, so the call ends before it looks at the rate list
  // or registers a listener.
  mic_->fail_property_reads(kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, '!dev');
  auto result = set_sample_rate(mic_->id(), 44100);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), BuildStreamError::device_not_available());
}

}  // namespace
}  // namespace orvena::audio_io
