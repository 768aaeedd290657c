#include "engine/output_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace orvena::engine {
namespace {

constexpr std::uint32_t kRate = 48000;

// A sound server's sink that renders every `period_us` what the time since
// its last render is worth, taking it from the ring in 120-frame cycles
// all at once; and a source that hands over 480 frames every 10 ms, each
// pushed into the ring at once. The sink's period is not quite the
// source's, so where its bursts fall between two pushes slides slowly: the
// ring seen just before a push swings by a whole burst, and back.
struct BurstyServer {
  explicit BurstyServer(std::uint64_t period_us) : period_us(period_us) {}

  // Runs `seconds`; before each push, `look(queued, held)`.
  template <class Look>
  void run(OutputClock& clock, double seconds, Look look) {
    const auto until = now_us + static_cast<std::uint64_t>(seconds * 1e6);
    while (now_us < until) {
      const std::uint64_t next_render = last_render_us + period_us;
      const std::uint64_t next_push = pushes * 10'000 + 3'000;
      now_us = std::min(next_render, next_push);
      if (now_us == next_render) {
        owed += static_cast<double>(period_us) * kRate / 1e6;
        for (; owed >= 120.0; owed -= 120.0) {
          clock.on_callback_rt(read, 120, now_us, kRate, first);
          first = false;
          read += 120;
        }
        last_render_us = now_us;
      } else {
        look(written - read, clock.held(read, now_us, kRate));
        written += 480;
        ++pushes;
      }
    }
  }

  std::uint64_t period_us;
  std::uint64_t now_us = 0, last_render_us = 0, pushes = 1;
  std::uint64_t written = 1440, read = 0;  // the cushion the output primed with
  double owed = 0.0;
  bool first = true;
};

// What the pipeline counts as still to be played when it pushes (the ring
// and what the device took and has not played) stays within 2 ms over two
// minutes, although the ring itself, seen at those moments, swings by a
// whole burst (5, 10, 20 ms).
TEST(OutputClock, WhatIsStillToPlayDoesNotSwingWithTheDevicesBursts) {
  for (const std::uint64_t period_us : {5'003u, 10'007u, 20'011u}) {
    OutputClock clock;
    BurstyServer server(period_us);
    double fill_min = 1e9, fill_max = -1e9;
    std::uint64_t queued_min = UINT64_MAX, queued_max = 0;
    server.run(clock, 2.0, [](std::uint64_t, double) {});
    server.run(clock, 120.0, [&](std::uint64_t queued, double held) {
      fill_min = std::min(fill_min, static_cast<double>(queued) + held);
      fill_max = std::max(fill_max, static_cast<double>(queued) + held);
      queued_min = std::min(queued_min, queued);
      queued_max = std::max(queued_max, queued);
    });
    EXPECT_GE(queued_max - queued_min, period_us / 1000 * 48) << period_us << " us: the fixture's ring swings";
    EXPECT_LT(fill_max - fill_min, 96.0) << period_us << " us";
  }
}

TEST(OutputClock, StopsAndStartsAfresh) {
  OutputClock clock;
  EXPECT_EQ(clock.held(1000, 0, kRate), 0.0) << "not playing yet";
  clock.on_callback_rt(0, 480, 1'000'000, kRate, true);
  EXPECT_DOUBLE_EQ(clock.held(480, 1'000'000, kRate), 480.0);
  EXPECT_DOUBLE_EQ(clock.held(480, 1'005'000, kRate), 240.0);
  clock.stop_rt();
  EXPECT_EQ(clock.held(480, 1'005'000, kRate), 0.0) << "silence, not the ring";
  // Primed afresh 200 ms later, with 960 frames dropped as surplus on the way.
  clock.on_callback_rt(1440, 480, 1'205'000, kRate, true);
  EXPECT_DOUBLE_EQ(clock.held(1920, 1'205'000, kRate), 480.0);
}

// A device that stops for 100 ms and then goes on where it was: its line
// starts from the next callback, not from where the steady line would be.
TEST(OutputClock, ALongStallRestartsTheLine) {
  OutputClock clock;
  std::uint64_t read = 0, now_us = 0;
  for (int i = 0; i < 200; ++i, read += 480, now_us += 10'000) clock.on_callback_rt(read, 480, now_us, kRate, i == 0);
  now_us += 100'000;
  clock.on_callback_rt(read, 480, now_us, kRate, false);
  EXPECT_DOUBLE_EQ(clock.held(read + 480, now_us, kRate), 480.0);
}

}  // namespace
}  // namespace orvena::engine
