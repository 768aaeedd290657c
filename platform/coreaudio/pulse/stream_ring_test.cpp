// The ring between a stream callback and a HAL I/O thread, in simulated time:
// the producer writes bursts, the consumer takes turns, each on its own
// schedule and clock. Every frame carries its own number, so the delay of
// every frame the consumer gets is known exactly.
#include "platform/coreaudio/pulse/stream_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/realtime.h"
#include "common/testing/alloc_counter.h"

namespace orvena::coreaudio::pulse {
namespace {

constexpr std::uint32_t kRate = 48000;

// A span of simulated time in which one end does nothing.
struct Stall {
  double at = -1.0;  // seconds; negative: none
  double seconds = 0.0;
  double every = 0.0;  // seconds between repeats; 0: once
  bool covers(double t) const {
    if (at < 0.0 || t < at) return false;
    return every > 0.0 ? std::fmod(t - at, every) < seconds : t < at + seconds;
  }
};

struct Schedule {
  std::size_t burst = 240;  // producer frames per write
  std::size_t turn = 240;   // consumer frames per turn
  double producer_ppm = 0.0;
  double phase = 0.3;  // of a consumer turn, between the producer's first write and the first turn
  // Which end's clock the ring's correction steers; the other runs free.
  enum class Steered { kNone, kConsumer, kProducer } steered = Steered::kNone;
  Stall producer_stall;  // a late thread: what it missed comes at once afterwards
  Stall consumer_stall;  // a stalled server: its next request asks for all it played meanwhile
  Stall producer_loss;   // bursts due then never come at all
  // A server that lost our writes in time: it played silence, then asks for
  // what it skipped too, and says so first when `restart` (its underflow).
  struct Skip {
    double at = -1.0;
    std::size_t frames = 0;
    bool restart = false;
  } consumer_skip;
  double seconds = 20.0;
};

struct Outcome {
  std::size_t silent_frames = 0;
  std::size_t late_silent_frames = 0;  // in the second half of the run
  std::size_t jumps = 0;  // places where the frame numbers do not follow on
  // Mean delay (a frame's turn minus when it was due) over the third second
  // and over the last, in seconds; and the largest.
  double early_delay = 0.0;
  double late_delay = 0.0;
  double max_delay = 0.0;
  bool allocated = false;
};

std::uint64_t nanoseconds(double seconds) { return static_cast<std::uint64_t>(seconds * 1e9); }

Outcome run(StreamRing& ring, const Schedule& s) {
  const double producer_speed = 1.0 + s.producer_ppm * 1e-6;
  auto producer_period = [&] {
    const double steer = s.steered == Schedule::Steered::kProducer ? 1.0 - ring.correction() : 1.0;
    return static_cast<double>(s.burst) / (kRate * producer_speed * steer);
  };
  auto consumer_period = [&] {
    const double steer = s.steered == Schedule::Steered::kConsumer ? 1.0 + ring.correction() : 1.0;
    return static_cast<double>(s.turn) / (kRate * steer);
  };

  std::vector<double> due;       // per burst: when it was due
  std::vector<float> pending;    // what a stalled producer has not written yet
  std::size_t missed_turns = 0;  // of a stalled consumer
  double next_write = 0.0;
  double next_read = s.phase * static_cast<double>(s.turn) / kRate;
  Outcome out;
  float last = 0.0F;
  double early_sum = 0.0, late_sum = 0.0;
  std::size_t early_count = 0, late_count = 0;
  const auto allocations = testing::realtime_allocation_count();
  std::vector<float> turn(64 * s.turn);

  while (std::min(next_write, next_read) < s.seconds) {
    if (next_write <= next_read) {
      const double now = next_write;
      next_write += producer_period();
      const auto first = static_cast<float>(due.size() * s.burst + 1);
      due.push_back(now);
      if (s.producer_loss.covers(now)) continue;
      for (std::size_t i = 0; i < s.burst; ++i) pending.push_back(first + static_cast<float>(i));
      if (s.producer_stall.covers(now)) continue;
      RealtimeScope rt;
      (void)ring.write_rt(pending, nanoseconds(now));
      pending.clear();
      continue;
    }
    const double now = next_read;
    next_read += consumer_period();
    if (s.consumer_stall.covers(now)) {
      ++missed_turns;
      continue;
    }
    std::size_t skipped = 0;
    if (s.consumer_skip.at >= 0.0 && now >= s.consumer_skip.at && now - s.consumer_skip.at < consumer_period()) {
      skipped = s.consumer_skip.frames;
      if (s.consumer_skip.restart) ring.restart_rt();
    }
    const std::span<float> out_frames(turn.data(), (missed_turns + 1) * s.turn + skipped);
    missed_turns = 0;
    {
      RealtimeScope rt;
      ring.read_rt(out_frames, nanoseconds(now));
    }
    for (std::size_t i = skipped; i < out_frames.size(); ++i) {  // the server drops what it skipped
      const float frame = out_frames[i];
      if (frame == 0.0F) {
        if (last != 0.0F) ++out.silent_frames;  // before the first frame: priming
        if (now >= s.seconds / 2) ++out.late_silent_frames;
        continue;
      }
      if (last != 0.0F && frame != last + 1.0F) ++out.jumps;
      last = frame;
      const auto index = static_cast<std::size_t>(frame - 1.0F) / s.burst;
      const double delay = now + static_cast<double>(i) / kRate - due[index];
      out.max_delay = std::max(out.max_delay, delay);
      if (now >= 2.0 && now < 3.0) {
        early_sum += delay;
        ++early_count;
      }
      if (now >= s.seconds - 1.0) {
        late_sum += delay;
        ++late_count;
      }
    }
  }
  out.early_delay = early_count > 0 ? early_sum / static_cast<double>(early_count) : 0.0;
  out.late_delay = late_count > 0 ? late_sum / static_cast<double>(late_count) : 0.0;
  out.allocated = testing::realtime_allocation_count() != allocations;
  return out;
}

StreamRing make_ring(std::size_t burst) {
  return StreamRing({.channels = 1,
                     .rate = kRate,
                     .capacity_frames = kRate,
                     .producer_burst_frames = burst,
                     .trim_above_frames = 960});
}

// Schedules that the ring must carry without a glitch, at a delay that stays
// within a turn, a burst and the target.
TEST(StreamRing, CarriesJitterFreeSchedulesAtAConstantDelay) {
  struct Case {
    const char* name;
    Schedule schedule;
  };
  const Case cases[] = {
      {"alike periods, in phase", {.phase = 0.0}},
      {"alike periods, out of phase", {.phase = 0.5}},
      {"10 ms fragments, 10 ms cycles", {.burst = 480, .turn = 480}},
      {"5 ms driver cycles, server requests of 5.3 ms", {.burst = 240, .turn = 254}},
      {"10.7 ms driver cycles, 5 ms requests", {.burst = 512, .turn = 240}},
      {"a consumer that stalls 40 ms and catches up", {.consumer_stall = {5.0, 0.040}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamRing ring = make_ring(c.schedule.burst);
    const Outcome out = run(ring, c.schedule);
    const IoCounters counters = ring.counters();
    EXPECT_EQ(counters.underruns, 0U);
    EXPECT_EQ(counters.late_frames + counters.overrun_frames + counters.trimmed_frames, 0U);
    EXPECT_EQ(out.jumps, 0U);
    EXPECT_NEAR(out.late_delay, out.early_delay, 0.0005);
    const double bound = static_cast<double>(c.schedule.turn + c.schedule.burst +
                                             ring.target_frames()) / kRate;
    EXPECT_LT(out.late_delay, bound);
    EXPECT_FALSE(out.allocated);
  }
}

// A producer that stalls longer than the margin: the consumer plays silence
// in its place, then drops the late frames, and the delay afterwards is the
// delay before and the one step the margin grew by. Frames that never come
// are skipped, and the delay they took with them comes back.
TEST(StreamRing, AGlitchCostsItsSilenceButNeverLastingDelay) {
  struct Case {
    const char* name;
    Schedule schedule;
    std::size_t silent_frames;
    bool frames_dropped;
  };
  const Case cases[] = {
      {"a 3 ms stall, within the margin", {.producer_stall = {5.0, 0.003}}, 0, false},
      {"a 30 ms stall", {.producer_stall = {5.0, 0.030}}, 1, true},
      {"a 120 ms stall of 10 ms fragments", {.burst = 480, .turn = 480, .producer_stall = {5.0, 0.120}}, 1, true},
      {"a burst lost upstream", {.producer_loss = {5.0, 0.001}}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamRing ring = make_ring(c.schedule.burst);
    const Outcome out = run(ring, c.schedule);
    const IoCounters counters = ring.counters();
    EXPECT_EQ(counters.target_raises, c.silent_frames == 0 ? 0U : 1U);
    EXPECT_NEAR(out.late_delay - out.early_delay, static_cast<double>(counters.target_raises) * 0.0025, 0.0005);
    EXPECT_EQ(counters.trimmed_frames + counters.overrun_frames, 0U);
    if (c.silent_frames == 0) {
      EXPECT_EQ(out.silent_frames, 0U);
      EXPECT_EQ(counters.underruns, 0U);
    } else {
      EXPECT_GE(out.silent_frames, c.silent_frames);
      EXPECT_GT(counters.underruns, 0U);
    }
    // Frames dropped are exactly the late ones, and every one of them had
    // silence played in its place.
    EXPECT_EQ(counters.late_frames > 0, c.frames_dropped);
    EXPECT_LE(counters.late_frames, out.silent_frames);
  }
}

// A machine whose producer keeps waking 10 ms late: the first glitches buy
// the margin, then it is glitch-free; the margin never grows past its cap.
TEST(StreamRing, GlitchesBuyTheMarginTheyNeedUpToACap) {
  struct Case {
    const char* name;
    double stall_seconds;
    bool settles;
  };
  for (const Case& c : {Case{"10 ms late every second", 0.010, true}, Case{"60 ms late every second", 0.060, false}}) {
    SCOPED_TRACE(c.name);
    StreamRing ring = make_ring(240);
    const std::size_t initial = ring.target_frames();
    const Outcome out = run(ring, {.producer_stall = {2.0, c.stall_seconds, 1.0}, .seconds = 40.0});
    EXPECT_GT(ring.counters().target_raises, 0U);
    EXPECT_LE(ring.target_frames(), initial + kRate / 100);
    EXPECT_EQ(out.late_silent_frames == 0, c.settles);
    EXPECT_LT(out.max_delay, static_cast<double>(ring.target_frames() + 2 * 240) / kRate + 0.001);
  }
}

// A server that skipped ahead takes more than its turn once, which leaves
// the ring below its margin: told of it, the ring rebuilds the margin at
// once; not told, once the frames it missed are seen never to come. Either
// way the delay is what it was, and no glitch follows.
TEST(StreamRing, AServerThatSkippedAheadCostsAGlitchNotTheMarginForGood) {
  for (const bool told : {true, false}) {
    SCOPED_TRACE(told ? "told" : "not told");
    StreamRing ring = make_ring(240);
    const Outcome out = run(ring, {.turn = 480, .consumer_skip = {5.0, 480, told}});
    EXPECT_EQ(out.late_silent_frames, 0U);
    EXPECT_EQ(ring.counters().underruns, told ? 0U : 1U);
    EXPECT_EQ(ring.counters().overrun_frames + ring.counters().trimmed_frames, 0U);
    EXPECT_NEAR(out.late_delay, out.early_delay, 0.003);
  }
}

// Two clocks apart: whichever end is steered follows the other, and the ring
// holds its level without a glitch. Left unsteered, the excess is cut.
TEST(StreamRing, SteeringFollowsADriftingClock) {
  struct Case {
    const char* name;
    double producer_ppm;
    Schedule::Steered steered;
  };
  const Case cases[] = {
      {"fast producer, consumer steered", 800.0, Schedule::Steered::kConsumer},
      {"slow producer, consumer steered", -800.0, Schedule::Steered::kConsumer},
      {"fast producer, producer steered", 800.0, Schedule::Steered::kProducer},
      {"slow producer, producer steered", -800.0, Schedule::Steered::kProducer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamRing ring = make_ring(240);
    const Schedule schedule{.producer_ppm = c.producer_ppm, .steered = c.steered, .seconds = 60.0};
    const Outcome out = run(ring, schedule);
    const IoCounters counters = ring.counters();
    EXPECT_EQ(counters.underruns, 0U);
    EXPECT_EQ(counters.late_frames + counters.overrun_frames + counters.trimmed_frames, 0U);
    EXPECT_NEAR(out.late_delay, out.early_delay, 0.002);
    // The correction found the drift (its sign is the consumer's).
    EXPECT_NEAR(ring.correction(), c.producer_ppm * 1e-6, 100e-6);
  }

  StreamRing unsteered = make_ring(240);
  const Outcome out = run(unsteered, {.producer_ppm = 1500.0, .seconds = 60.0});
  EXPECT_GT(unsteered.counters().trimmed_frames, 0U);
  EXPECT_LT(out.late_delay, 0.040);
}

// What piles up before the consumer's first turn is not kept as delay; a
// ring that overflows counts exactly what it lost.
TEST(StreamRing, StartsAtItsTargetAndCountsWhatItLoses) {
  StreamRing ring({.channels = 2, .rate = kRate, .capacity_frames = 1000, .producer_burst_frames = 180,
                   .trim_above_frames = 480});
  ASSERT_EQ(ring.target_frames(), 300U);
  std::vector<float> frames(2 * 1200, 0.5F);
  EXPECT_EQ(ring.write_rt(frames, 0), 1000U);
  EXPECT_EQ(ring.counters().overrun_frames, 200U);

  std::vector<float> turn(2 * 240, -1.0F);
  ring.read_rt(turn, 0);
  EXPECT_TRUE(std::all_of(turn.begin(), turn.end(), [](float v) { return v == 0.5F; }));
  // The turn and the target were kept; the rest of the backlog went.
  std::vector<float> rest(2 * 400, -1.0F);
  ring.read_rt(rest, 0);
  EXPECT_EQ(std::count(rest.begin(), rest.end(), 0.5F), 2 * 300);
  EXPECT_EQ(ring.counters().underruns, 1U);

  ring.reset();
  std::fill(turn.begin(), turn.end(), -1.0F);
  ring.read_rt(turn, 0);  // not primed again yet: silence, not counted
  EXPECT_TRUE(std::all_of(turn.begin(), turn.end(), [](float v) { return v == 0.0F; }));
  EXPECT_EQ(ring.counters().underruns, 1U);
}

}  // namespace
}  // namespace orvena::coreaudio::pulse
