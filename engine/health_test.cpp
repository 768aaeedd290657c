/*
 * Checks the status rules, the latched error and the time conversion with times passed in by hand,
 * so that no case has to wait.
 */
#include "engine/health.h"

#include <gtest/gtest.h>

#include "common/log.h"

namespace orvena::engine {
namespace {

TEST(StreamHealth, StatusTable) {
  struct Case {
    const char* name;
    std::uint64_t last_input_ms, last_output_ms, now_ms;
    bool running;
    std::optional<std::string> expected;
  };
  // The limit is exclusive: 2500 - 1000 = 1500 still passes, 2501 - 1000 = 1501 does not.
  const Case cases[] = {
      {"fresh", 1000, 1000, 2500, true, std::nullopt},
      {"input stale by 1501", 1000, 2400, 2501, true, kInputSilentText},
      {"output stale", 2400, 1000, 2501, true, kOutputSilentText},
      {"both stale: microphone first", 0, 0, 9000, true, kInputSilentText},
      {"stopped: never stale", 0, 0, 9000, false, std::nullopt},
      {"times ahead of now count as 0", 5000, 5000, 100, true, std::nullopt},
  };
  for (const Case& c : cases) {
    StreamHealth health;
    health.last_input_ms = c.last_input_ms;
    health.last_output_ms = c.last_output_ms;
    EXPECT_EQ(health.status_at(c.now_ms, c.running), c.expected) << c.name;
  }
}

TEST(StreamHealth, FirstErrorWinsUntilReset) {
  log::ScopedCapture capture;
  StreamHealth health;
  health.report_error("Erreur du flux micro : device lost");
  health.report_error("Erreur du flux de sortie : later");
  // Passing false for running shows that a stored error is returned for a stopped stream too; the
  // later message reaches only the log.
  EXPECT_EQ(health.status_at(0, false), "Erreur du flux micro : device lost");
  EXPECT_TRUE(capture.sink().contains(log::Level::Error, "Erreur du flux de sortie : later"));

  health.output_buffer_frames = 512;
  // Gives the clock a callback before the reset, so that held() is not checked on an untouched
  // clock.
  health.output_clock.on_callback_rt(0, 512, 6'000'000, 48000, true);
  health.reset_at(7000);
  EXPECT_EQ(health.output_clock.held(512, 7'000'000, 48000), 0.0);
  // Both times now equal 7000, so the silence is 0 ms and the old error is gone.
  EXPECT_EQ(health.status_at(7000, true), std::nullopt);
  EXPECT_EQ(health.last_input_ms.load(), 7000u);
  EXPECT_EQ(health.output_buffer_frames.load(), 0u);
}

TEST(StreamHealth, ClockBeforeEpochReadsZero) {
  const auto epoch = StreamHealth::Clock::now();
  StreamHealth health(epoch);
  EXPECT_EQ(health.ms_at(epoch - std::chrono::seconds(1)), 0u);
  // The cast truncates: 2,500,999 µs gives 2500 ms, not 2501.
  EXPECT_EQ(health.ms_at(epoch + std::chrono::microseconds(2'500'999)), 2500u);
  EXPECT_EQ(health.us_at(epoch + std::chrono::microseconds(2'500'999)), 2'500'999u);
}

}  // namespace
}  // namespace orvena::engine
