/*
 * Drives run_calibration with scripted capture devices and a clock that is stepped, so a
 * fifteen-second take needs no real wait. A test sets up the take and, where needed, the tick at
 * which it fills up or fails, then checks the outcome together with what the fakes recorded. The
 * number of progress calls serves as the measure of how far the recording loop got, since it makes
 * one call per tick that passes the cancel and error checks.
 */
#include "engine/calibration/run.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/log.h"
#include "engine/calibration/advice.h"
#include "engine/calibration/derived_config.h"
#include "engine/calibration/score.h"
#include "engine/calibration/testing/fake_capture.h"
#include "engine/calibration/testing/test_signals.h"

namespace orvena::engine::calibration {
namespace {

using testing::RecorderScript;

struct Progress {
  float elapsed, total;
};

class CalibrationRun : public ::testing::Test {
 protected:
  Expected<CalibrationOutcome> run(std::optional<std::string> name = std::nullopt) {
    // Progress entries add up over several runs in one test, so a count is meaningful after the
    // first run only.
    return run_calibration(name, cancel_, [&](float e, float t) { progress_.push_back({e, t}); },
                           {devices_, clock_});
  }
  // Replaces earlier scripts, which lets one test run several takes in turn. Errors set directly
  // on devices_ are not reset here.
  void script(std::vector<float> take, std::optional<int> full_at_tick = std::nullopt,
              std::optional<int> error_at_tick = std::nullopt) {
    RecorderScript script;
    script.take = std::move(take);
    script.full_at_tick = full_at_tick;
    script.error_at_tick = error_at_tick;
    devices_.scripts = {std::move(script)};
  }
  // Builds quiet, loud and again quiet stretches in frames of 960 samples, 20 ms at 48 kHz.
  // frames_of(100, 50) is 250 frames or 5 s, of which 48000 samples are loud. The quiet level 0.01
  // is itself above the silence limit, so such takes reach the speech check.
  static std::vector<float> frames_of(std::size_t quiet, std::size_t loud) {
    std::vector<float> take((quiet + loud + quiet) * 960, 0.01f);
    std::fill_n(take.begin() + static_cast<std::ptrdiff_t>(quiet * 960), loud * 960, 0.1f);
    return take;
  }

  testing::ScriptedDevices devices_;
  testing::SteppedClock clock_;
  // The run receives a pointer to the same atomic as const; tests set it through this one, even in
  // the middle of a run.
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<Progress> progress_;
};

TEST_F(CalibrationRun, RecordsFifteenSecondsAndAnalyses) {
  log::ScopedCapture logs("info");
  const std::vector<float> take = testing::alternating_take();
  script(take);
  // The device's own rate appears in the log entry, while the take in the outcome still equals the
  // scripted samples.
  devices_.scripts[0].sample_rate = 44100;
  auto outcome = run("USB Mic");
  ASSERT_TRUE(outcome) << outcome.error().chain();

  // 15 s in ticks of 0.5 s make 30 calls, the last one at the full time.
  ASSERT_EQ(progress_.size(), 30u);
  for (std::size_t i = 0; i < progress_.size(); ++i) {
    EXPECT_FLOAT_EQ(progress_[i].elapsed, 0.5f * static_cast<float>(i + 1));
    EXPECT_EQ(progress_[i].total, 15.0f);
  }
  EXPECT_EQ(devices_.requested_names, (std::vector<std::optional<std::string>>{"USB Mic"}));
  EXPECT_EQ(devices_.requested_seconds, std::vector<float>{15.0f});
  EXPECT_EQ(devices_.finished.load(), 1);

  const CalibrationReport& report = outcome->report;
  EXPECT_EQ(outcome->take, take);
  // The report carries the name the found device gives for itself, not the requested "USB Mic".
  EXPECT_EQ(report.device_name, "MacBook Pro Microphone");
  EXPECT_EQ(report.date, "1765880000");
  // Scores, advice and configuration are recomputed from the report's own measurements. This
  // checks that the right inputs reach each function, not whether the resulting numbers are good.
  EXPECT_EQ(report.hardware_score, compute_hardware_score(report.signal));
  EXPECT_EQ(report.environment_score, compute_environment_score(report.environment));
  EXPECT_EQ(report.speech_score, compute_speech_score(report.speech));
  EXPECT_EQ(report.score, compute_total_score(report.hardware_score, report.environment_score, report.speech_score));
  EXPECT_EQ(report.recommendations, generate_recommendations(report.signal, report.environment, report.speech));
  EXPECT_EQ(report.pipeline_config, derive_pipeline_config(report.signal, report.environment, report.speech));
  EXPECT_NEAR(report.speech.fundamental_freq_hz, 150.0f, 5.0f);

  const auto entries = logs.sink().entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].target, "orvena_engine::calibration");
  EXPECT_EQ(entries[0].message, "Calibration recording started");
  EXPECT_EQ(entries[0].field("duration_secs"), "15.0");
  EXPECT_EQ(entries[0].field("device"), "MacBook Pro Microphone");
  EXPECT_EQ(entries[0].field("rate"), "44100");
  EXPECT_EQ(entries[1].message, "Calibration recording complete");
  EXPECT_EQ(entries[1].field("samples"), std::to_string(take.size()));
}

TEST_F(CalibrationRun, FullTakeEndsTheLoopAtTheNextTick) {
  script(testing::alternating_take(), 10);
  ASSERT_TRUE(run());
  // The tenth tick reports progress before the loop sees that the take is full, so it counts: 10 *
  // 0.5 s = 5 s.
  ASSERT_EQ(progress_.size(), 10u);
  EXPECT_FLOAT_EQ(progress_.back().elapsed, 5.0f);
}

TEST_F(CalibrationRun, CancelIsSeenAtTheFirstTick) {
  script(testing::alternating_take());
  // The flag is set before the run begins, yet the recording is still started; the first check
  // after the first sleep ends it, before any progress call.
  cancel_->store(true);
  auto outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "Calibration cancelled by user");
  EXPECT_TRUE(progress_.empty());
  EXPECT_EQ(devices_.finished.load(), 1) << "the recording is stopped";
}

TEST_F(CalibrationRun, CancelDuringTheTake) {
  script(testing::alternating_take());
  clock_.on_sleep = [&](int sleeps) {
    // The flag is set in the seventh sleep and looked at right after it, which leaves six reported
    // ticks.
    if (sleeps == 7) cancel_->store(true);
  };
  auto outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "Calibration cancelled by user");
  EXPECT_EQ(progress_.size(), 6u);
}

TEST_F(CalibrationRun, FailuresBeforeAndDuringTheTake) {
  // The stream fails at tick 3, and the error is checked before progress, so two calls remain.
  script(testing::alternating_take(), std::nullopt, 3);
  auto stream_error = run();
  ASSERT_FALSE(stream_error);
  EXPECT_EQ(stream_error.error().message(), "Micro débranché ou indisponible.");
  EXPECT_EQ(progress_.size(), 2u);

  // A take that cannot be converted to 48 kHz is not mistaken for silence.
  script(testing::alternating_take());
  // The loop runs to its end here; the error comes from finish() and must reach the caller
  // unchanged.
  devices_.scripts[0].finish_error = "Unsupported sample rate: 0 Hz";
  auto conversion_error = run();
  ASSERT_FALSE(conversion_error);
  EXPECT_EQ(conversion_error.error().message(), "Unsupported sample rate: 0 Hz");

  devices_.start_error = "unit refused";
  auto start_error = run();
  ASSERT_FALSE(start_error);
  EXPECT_EQ(start_error.error().message(), "Failed to start calibration recording");
  // The message is the general one, and the device's reason is kept as its cause.
  ASSERT_NE(start_error.error().cause(), nullptr);

  // start_error is still set from the step above, so getting the lookup message also shows that
  // the lookup comes first.
  devices_.lookup_error = "Périphérique introuvable : Foo";
  auto lookup_error = run("Foo");
  ASSERT_FALSE(lookup_error);
  EXPECT_EQ(lookup_error.error().message(), "Périphérique introuvable : Foo");
}

TEST_F(CalibrationRun, UnreadableDeviceNameIsUnknown) {
  devices_.name_error = "kAudioHardwareBadObjectError";
  script(testing::alternating_take());
  auto outcome = run();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->report.device_name, "Unknown");
}

TEST_F(CalibrationRun, TakeChecks) {
  const std::string silent = "No audio signal detected. Check your microphone connection and volume.";
  // The peak is negative to show that magnitude counts, and the NaN after it must neither hide the
  // peak nor pass for a signal.
  const auto with_peak = [](float peak) {
    std::vector<float> take(48000, 0.0f);
    take[100] = -peak;
    take[200] = NAN;
    return take;
  };
  struct Case {
    const char* name;
    std::vector<float> take;
    std::string error;  // empty: the run succeeds
  };
  // 49 frames are 47040 samples or 0.98 s: too short, though the message rounds it to 1.0s. 50
  // frames are exactly 1 s and pass, because the limit itself is allowed.
  const std::vector<Case> cases = {
      {"empty take", {}, silent},
      {"peak 0.0009", with_peak(0.0009f), silent},
      {"NaN samples only", std::vector<float>(4800, NAN), silent},
      {"peak 0.001 passes the silence check",
       with_peak(0.001f), "Not enough speech detected (0.0s). Please speak clearly during calibration."},
      {"49 speech frames", frames_of(100, 49),
       "Not enough speech detected (1.0s). Please speak clearly during calibration."},
      {"50 speech frames", frames_of(100, 50), ""},
  };
  for (const auto& c : cases) {
    script(c.take);
    auto outcome = run();
    // Success is mapped to an empty string so that one comparison covers both kinds of case.
    EXPECT_EQ(outcome ? std::string() : outcome.error().message(), c.error) << c.name;
  }
}

TEST_F(CalibrationRun, DateBeforeTheEpochIsZero) {
  // Five seconds before the epoch would print as -5 without the lower bound.
  clock_.wall = std::chrono::system_clock::time_point(std::chrono::seconds(-5));
  script(testing::alternating_take());
  auto outcome = run();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->report.date, "0");
}

}  // namespace
}  // namespace orvena::engine::calibration
