#include "engine/latency.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <numeric>
#include <random>
#include <vector>

#include "common/log.h"
#include "common/realtime.h"
#include "common/testing/alloc_counter.h"

namespace orvena::engine {
namespace {

constexpr std::size_t kFrame = OutputStage::kFrameSize;

OutputStage make(std::uint32_t rate, std::size_t capacity) {
  auto stage = OutputStage::create(rate, rate / 50, capacity);
  EXPECT_TRUE(stage.has_value());
  return std::move(stage).value();
}

std::vector<float> ramp_frame(std::size_t index, float slope) {
  std::vector<float> frame(kFrame);
  for (std::size_t i = 0; i < kFrame; ++i) frame[i] = slope * static_cast<float>(index * kFrame + i);
  return frame;
}

// What a device that takes `buffer` frames a callback and plays them at
// 48 kHz still holds `seconds` after its last callback.
double held_by_device(std::size_t buffer, double seconds) {
  return std::fmax(static_cast<double>(buffer) - std::floor(seconds * 48000.0), 0.0);
}

TEST(OutputStage, TargetAndCeiling) {
  struct Case {
    std::uint32_t rate;
    std::size_t capacity, device_buffer, target, ceiling;
  };
  for (const Case c : {Case{48000, 12000, 0, 1200, 2640}, Case{48000, 12000, 512, 1472, 2912},
                       Case{48000, 12000, 100, 1200, 2640}, Case{48000, 2000, 0, 1000, 1280},
                       Case{44100, 11025, 1024, 1906, 3229}, Case{48000, 600, 0, 300, 0}}) {
    auto stage = make(c.rate, c.capacity);
    stage.retarget(c.device_buffer);
    EXPECT_EQ(stage.target(), c.target) << c.rate << " " << c.capacity << " " << c.device_buffer;
    EXPECT_EQ(stage.ceiling(), c.ceiling) << c.rate << " " << c.capacity << " " << c.device_buffer;
  }
}

TEST(OutputStage, OutputRateOfZeroIsAnError) {
  const auto stage = OutputStage::create(0, 0, 4096);
  ASSERT_FALSE(stage.has_value());
  EXPECT_EQ(stage.error().message(), "paramètres de rééchantillonnage valides");
}

TEST(OutputStage, FirstSmoothedFillIsTheRawFill) {
  auto stage = make(48000, 12000);
  stage.retarget(512);
  std::vector<float> staging;
  EXPECT_FALSE(stage.smoothed_fill().has_value());
  // 256 of the device's 512 samples still to play, 700 in the ring.
  stage.process(std::vector<float>(kFrame, 0.0f), 700, staging, 256.0);
  EXPECT_EQ(stage.smoothed_fill(), 956.0);
  stage.process(std::vector<float>(kFrame, 0.0f), 1956, staging, 512.0);
  EXPECT_DOUBLE_EQ(*stage.smoothed_fill(), 956.0 + 0.01 * (2468.0 - 956.0));
  // Just after a burst the device's steady line runs ahead of what it took.
  stage.process(std::vector<float>(kFrame, 0.0f), 100, staging, -300.0);
  EXPECT_DOUBLE_EQ(*stage.smoothed_fill(), 956.0 + 0.01 * (2468.0 - 956.0) + 0.01 * (0.0 - 956.0 - 0.01 * (2468.0 - 956.0)));
  EXPECT_EQ(staging.size(), 3 * kFrame);  // equal rates: the frames pass unchanged
}

// Fill above the ceiling for 29 frames drops nothing; the 30th starts a drop
// phase, which lasts until the fill is back within 5 ms of the target; the
// next frame out is crossfaded from the first dropped one.
TEST(OutputStage, DropsFramesAfterThirtyOverfullFramesAndCrossfadesTheSeam) {
  auto stage = make(48000, 12000);
  std::vector<float> staging;
  const std::vector<float> low(kFrame, 0.25f);
  for (int i = 0; i < 29; ++i) ASSERT_TRUE(stage.process(low, 3000, staging, 0.0)) << i;
  const std::vector<float> first_dropped(kFrame, -0.5f);
  EXPECT_FALSE(stage.process(first_dropped, 3000, staging, 0.0));
  EXPECT_FALSE(stage.process(low, 2000, staging, 0.0));  // still above 1440
  EXPECT_EQ(staging.size(), 29 * kFrame);
  EXPECT_EQ(stage.trims(), 0u);

  const std::vector<float> resumed(kFrame, 1.0f);
  staging.clear();
  ASSERT_TRUE(stage.process(resumed, 1440, staging, 0.0));
  EXPECT_EQ(stage.trims(), 1u);
  EXPECT_EQ(stage.smoothed_fill(), 1440.0);
  ASSERT_EQ(staging.size(), kFrame);
  for (std::size_t i = 0; i < 96; ++i) {
    const float t = (static_cast<float>(i) + 0.5f) / 96.0f;
    EXPECT_FLOAT_EQ(staging[i], t * 1.0f + (1.0f - t) * -0.5f) << i;
  }
  for (std::size_t i = 96; i < kFrame; ++i) EXPECT_EQ(staging[i], 1.0f);

  staging.clear();
  ASSERT_TRUE(stage.process(resumed, 1440, staging, 0.0));
  EXPECT_EQ(staging, resumed) << "only one frame is crossfaded";
}

// A small ring puts the ceiling below target + 5 ms: the drop phase ends on
// the frame that starts it, counts a trim and outputs that frame as it is.
TEST(OutputStage, DropPhaseEndingAtOnceDropsNothing) {
  auto stage = make(48000, 1800);  // target 900, ceiling 1080, resume at 1140
  std::vector<float> staging;
  const std::vector<float> frame(kFrame, 0.5f);
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(stage.process(frame, 1100, staging, 0.0)) << i;
  EXPECT_EQ(stage.trims(), 1u);
  EXPECT_EQ(staging.size(), 30 * kFrame);
  for (const float x : staging) ASSERT_EQ(x, 0.5f);
}

// A fill that sits off the target is a level (the cushion a start or an
// underrun left), not a drift: the converter stays off. A fill that keeps
// moving is one: after 3 s for the fill to settle, a move of 5 ms from the
// settled level that lasts 3 s switches the converter on, never in the
// first 3 s whatever the error.
TEST(OutputStage, EngagesOnAMovingFillNotOnAnOffsetOne) {
  struct Case {
    const char* name;
    double start, samples_per_frame;
    std::optional<int> engaged_by;
  };
  for (const Case c : {Case{"27 ms over the target, steady", 2500.0, 0.0, std::nullopt},
                       Case{"27 ms under the target, steady", 0.0, 0.0, std::nullopt},
                       Case{"moving up 2 samples a frame", 1200.0, 2.0, 800},
                       Case{"moving down 2 samples a frame", 2600.0, -2.0, 800}}) {
    log::ScopedCapture capture;
    auto stage = make(48000, 12000);
    std::vector<float> staging;
    const std::vector<float> frame(kFrame, 0.1f);  // speech never stops: no quiet frame to step down on
    std::optional<int> engaged;
    for (int i = 1; i <= 3000 && !engaged; ++i) {
      const double fill = c.start + c.samples_per_frame * i;
      stage.process(frame, static_cast<std::size_t>(std::max(fill, 0.0)), staging, 0.0);
      if (stage.converting()) engaged = i;
    }
    ASSERT_EQ(engaged.has_value(), c.engaged_by.has_value()) << c.name;
    if (!engaged) continue;
    EXPECT_GT(*engaged, 600) << c.name << ": 3 s to settle, 3 s of movement";
    EXPECT_LE(*engaged, *c.engaged_by) << c.name;
    const auto entries = capture.sink().entries();
    ASSERT_EQ(entries.size(), 1u) << c.name;
    EXPECT_EQ(entries[0].target, "orvena_engine::latency");
    EXPECT_EQ(entries[0].message, "Dérive d'horloge détectée : rééchantillonneur de sortie activé");
    EXPECT_EQ(entries[0].field("target"), "1200");
    const double fill = std::stod(entries[0].field("fill"));
    EXPECT_NEAR(fill, c.start + c.samples_per_frame * *engaged, 250.0) << c.name << ": the smoothed fill";
  }
}

// A stall of one side leaves the level a step higher: that is no clock
// drift, whether one step of 12 ms (3 s after the level settled, or 60 s
// after) or two of 3.75 ms 20 s apart. Rate conversion would change every
// sample from then on and keep the step; the level settles afresh instead
// and, above the target, comes down on the pauses.
TEST(OutputStage, AStepOfTheLevelIsNoDrift) {
  struct Step {
    int at;
    double frames;
  };
  const std::vector<std::vector<Step>> cases{{{600, 600.0}}, {{6300, 600.0}}, {{600, 180.0}, {2600, 180.0}}};
  for (const auto& steps : cases) {
    for (const bool pauses : {false, true}) {
      const std::string name = "step at " + std::to_string(steps.front().at) + " of " +
                               std::to_string(steps.size()) + (pauses ? ", pauses" : "");
      auto stage = make(48000, 12000);
      std::vector<float> staging;
      const std::vector<float> speech(kFrame, 0.2f);
      const std::vector<float> pause(kFrame, 0.0f);
      double level = 1092.0;
      std::size_t dropped = 0;
      for (int i = 1; i <= steps.back().at + 3000; ++i) {
        for (const Step& step : steps) {
          if (i == step.at) level += step.frames;
        }
        const bool quiet = pauses && (i / 50) % 2 == 1;
        if (!stage.process(quiet ? pause : speech, static_cast<std::size_t>(level), staging, 0.0)) {
          ++dropped;
          level -= 480.0;
        }
        ASSERT_FALSE(stage.converting()) << name << ": frame " << i;
      }
      // Above 1440 (5 ms over the target) the level comes down.
      const bool high = 1092.0 + steps.size() * steps.front().frames > 1440.0;
      EXPECT_EQ(dropped, pauses && high ? 1u : 0u) << name;
      EXPECT_LE(level, pauses ? 1440.0 : 1092.0 + 600.0) << name;
    }
  }
}

// The switch from pass-through to conversion neither repeats nor loses audio:
// a ramp comes out as a ramp across it (64 samples wait in the converter).
TEST(OutputStage, EngagingKeepsTheStreamContinuous) {
  auto stage = make(48000, 12000);
  std::vector<float> out, staging;
  constexpr float kSlope = 1e-4f;
  std::size_t frames = 0;
  for (; frames < 1100; ++frames) {
    staging.clear();
    // A ring that fills up a sample a frame: a drift.
    ASSERT_TRUE(stage.process(ramp_frame(frames, kSlope), 1200 + frames, staging, 0.0));
    out.insert(out.end(), staging.begin(), staging.end());
  }
  ASSERT_TRUE(stage.converting());
  EXPECT_EQ(stage.converter_delay(), 63u);  // 64 × a ratio just below 1: the ring is too full
  // Over 100 outputs the ramp advances 100 steps of 1 / ratio (the ratio
  // within 0.3 % of 1); one repeated or lost sample would make it 99 or 101.
  for (std::size_t i = 100; i < out.size(); ++i) {
    const double steps = (double(out[i]) - out[i - 100]) / kSlope;
    ASSERT_NEAR(steps, 100.0, 0.5) << "sample " << i;
  }
  EXPECT_EQ(out.front(), 0.0f);
}

// At 44.1 kHz the converter runs from the start, and a ring that is too full
// slows it from the first frame on.
TEST(OutputStage, ConverterAtAnotherRateTakesTheCorrectionFromTheFirstFrame) {
  std::size_t produced[2] = {0, 0};
  for (const std::size_t fill : {std::size_t{1102}, std::size_t{2000}}) {  // on target (1102), then 20 ms over it
    auto stage = make(44100, 11025);
    EXPECT_TRUE(stage.converting());
    std::vector<float> staging;
    for (int i = 0; i < 100; ++i) stage.process(std::vector<float>(kFrame, 0.0f), fill, staging, 0.0);
    produced[fill == 2000] = staging.size();
    if (fill == 2000) {
      EXPECT_LT(stage.correction(), 0.0);
    } else {
      EXPECT_EQ(stage.correction(), 0.0);
    }
  }
  EXPECT_EQ(produced[0], 100 * 441 - 58);  // 64 samples at 48 kHz wait in the converter
  EXPECT_LT(produced[1] + 30, produced[0]);
}

// A playback ring drained by a simulated device whose clock runs at
// 48 kHz × (1 + ppm / 1e6), in callbacks of 512 frames; the pipeline delivers
// one frame every 10 ms of its own clock.
struct DeviceSimulation {
  explicit DeviceSimulation(double ppm) : device_rate(48000.0 * (1.0 + ppm * 1e-6)) {}

  // Runs `frames` pipeline frames. `stall` (seconds, from the frame index)
  // holds the device's callbacks back; they then come late, all at once.
  void run(OutputStage& stage, std::size_t frames, std::size_t stall_from = 0, std::size_t stall_frames = 0) {
    for (std::size_t k = 0; k < frames; ++k, ++frame_index) {
      const double now = static_cast<double>(frame_index) * 0.01;
      const bool stalled = frame_index >= stall_from && frame_index < stall_from + stall_frames;
      while (!stalled && next_callback <= now) {
        underruns += queued < kBuffer ? 1 : 0;
        queued -= std::min(queued, kBuffer);
        last_callback = next_callback;
        next_callback += static_cast<double>(kBuffer) / device_rate;
      }
      stage.retarget(kBuffer);
      staging.clear();
      if (!stage.process(frame, queued, staging, held_by_device(kBuffer, now - last_callback))) ++dropped;
      queued += staging.size();
      if (frame_index > 100) {  // past the start
        fill_min = std::min(fill_min, queued);
        fill_max = std::max(fill_max, queued);
      }
    }
  }

  static constexpr std::size_t kBuffer = 512;
  double device_rate;
  std::size_t frame_index = 0;
  double next_callback = 0.0;
  double last_callback = 0.0;
  std::size_t queued = 1472;  // starts at the target
  std::vector<float> staging = std::vector<float>(2048);
  std::vector<float> frame = std::vector<float>(kFrame, 0.0f);
  std::size_t underruns = 0, dropped = 0;
  std::size_t fill_min = SIZE_MAX, fill_max = 0;
};

TEST(OutputStage, SteadyClockNeedsNoCorrection) {
  auto stage = make(48000, 12000);
  DeviceSimulation device(0.0);
  device.run(stage, 6000);
  EXPECT_FALSE(stage.converting());
  EXPECT_EQ(device.underruns, 0u);
  EXPECT_EQ(stage.trims(), 0u);
  EXPECT_NEAR(*stage.smoothed_fill(), 1472.0, 240.0);
}

// A clock 200 ppm off drifts 9.6 samples a second: after about 25 s the
// error passes 5 ms for 3 s, the converter is switched on, and the PI
// controller settles on a correction that cancels the drift.
TEST(OutputStage, ClockDriftIsDetectedAndCorrected) {
  for (const double ppm : {200.0, -200.0}) {
    auto stage = make(48000, 12000);
    DeviceSimulation device(ppm);
    device.run(stage, 2000);
    EXPECT_FALSE(stage.converting()) << ppm << " ppm: too early";
    device.run(stage, 4000);
    ASSERT_TRUE(stage.converting()) << ppm << " ppm";
    device.run(stage, 30000);
    const double target = 1472.0;
    EXPECT_NEAR(*stage.smoothed_fill(), target, 48.0) << ppm << " ppm";  // within 1 ms
    EXPECT_NEAR(stage.correction(), ppm * 1e-6, 30e-6) << ppm << " ppm";
    EXPECT_EQ(device.underruns, 0u) << ppm << " ppm";
    EXPECT_EQ(stage.trims(), 0u) << ppm << " ppm";
  }
}

// A level that sat a few milliseconds off the target for twenty minutes (the
// cushion a start left) says nothing about the clocks: when a drift shows
// later and the converter is switched on, it starts from no correction and
// settles on the drift without swinging the level about.
TEST(OutputStage, ALongOffsetBeforeADriftDoesNotSwingTheController) {
  struct Case {
    double offset, ppm;  // the level away from the target, then the drift that takes it further
  };
  for (const Case c : {Case{-200.0, -100.0}, Case{200.0, 100.0}}) {
    const double offset = c.offset;
    auto stage = make(48000, 12000);
    DeviceSimulation device(0.0);
    device.queued = static_cast<std::size_t>(1472.0 + offset);
    device.run(stage, 120000);
    ASSERT_FALSE(stage.converting()) << offset;
    device.device_rate = 48000.0 * (1.0 + c.ppm * 1e-6);
    std::size_t engaged_at = 0;
    double correction_min = 1.0, correction_max = -1.0;
    for (std::size_t k = 0; k < 30000; ++k) {
      device.run(stage, 1);
      if (!stage.converting()) continue;
      if (engaged_at == 0) engaged_at = k;
      correction_min = std::min(correction_min, stage.correction());
      correction_max = std::max(correction_max, stage.correction());
    }
    ASSERT_GT(engaged_at, 0u) << offset;
    EXPECT_LT(std::max(std::fabs(correction_min), std::fabs(correction_max)), 400e-6) << offset;
    EXPECT_NEAR(stage.correction(), c.ppm * 1e-6, 30e-6) << offset;
    EXPECT_EQ(device.underruns, 0u) << offset;
    EXPECT_EQ(stage.trims(), 0u) << offset;
  }
}

// Late callbacks: the device stalls 60 ms and then catches up at once. The
// ring swells briefly, but nothing is dropped and no drift is taken for it.
TEST(OutputStage, BurstOfLateCallbacksIsRiddenOut) {
  auto stage = make(48000, 12000);
  DeviceSimulation device(0.0);
  device.run(stage, 1000);
  for (int burst = 0; burst < 10; ++burst) device.run(stage, 200, device.frame_index + 50, 6);
  EXPECT_GE(device.fill_max, 1472u + 2400u);
  EXPECT_EQ(device.dropped, 0u);
  EXPECT_EQ(stage.trims(), 0u);
  EXPECT_FALSE(stage.converting());
  EXPECT_EQ(device.underruns, 0u);
}

// A device that stops for a second: the ring overfills, whole frames are
// dropped until the fill is back near the target, counted as one trim.
TEST(OutputStage, LongStallIsTrimmed) {
  auto stage = make(48000, 12000);
  DeviceSimulation device(0.0);
  device.run(stage, 500);
  device.run(stage, 600, device.frame_index, 100);
  EXPECT_GT(device.dropped, 0u);
  EXPECT_EQ(stage.trims(), 1u);
  EXPECT_LT(device.queued, 12000u);
}

// Late frames after an underrun leave the level 30 ms above the target: once
// it has settled there, the quiet frames go until it is within 5 ms of the
// target again; speech is never cut, and nothing underruns on the way.
TEST(OutputStage, ALastingStepComesBackDownOnQuietFrames) {
  auto stage = make(48000, 12000);
  DeviceSimulation device(0.0);
  device.queued = 1472 + 1440;
  std::size_t loud_dropped = 0;
  for (std::size_t k = 0; k < 3000; ++k) {
    const bool loud = (k / 50) % 2 == 0;  // half a second of speech, half a second of pause
    std::fill(device.frame.begin(), device.frame.end(), loud ? 0.2f : 0.0f);
    const std::size_t dropped = device.dropped;
    device.run(stage, 1);
    if (loud && device.dropped != dropped) ++loud_dropped;
  }
  EXPECT_EQ(loud_dropped, 0u);
  EXPECT_EQ(device.dropped, 3u);  // 30 ms less, in whole frames, to at most 5 ms over
  EXPECT_EQ(stage.trims(), 1u);
  EXPECT_EQ(device.underruns, 0u);
  EXPECT_LE(*stage.smoothed_fill(), 1472.0 + 240.0);
  EXPECT_FALSE(stage.converting());
}

// The devices and the pipeline thread of a loaded machine, on a stepped clock
// of events: every wake-up comes late by a random scheduling delay (seeded)
// of up to `jitter_ms`, and now and then (`stall_chance`) by up to
// `stall_ms` more. The capture device hands over 512 frames a buffer at
// 48 kHz; the pipeline wakes every millisecond plus its delay and takes
// every whole frame; the output device takes 512 frames a buffer at
// 48 kHz × (1 + ppm / 1e6) and, like the render callback, waits for a buffer
// and 20 ms in the ring before it plays, at the start and after an underrun.
struct JitteredDevices {
  struct Load {
    double jitter_ms, stall_ms, stall_chance;
  };
  JitteredDevices(Load load, double ppm, unsigned seed)
      : load(load), output_rate(48000.0 * (1.0 + ppm * 1e-6)), rng(seed) {}

  double delay() {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    double ms = unit(rng) * load.jitter_ms;
    if (unit(rng) < load.stall_chance) ms += unit(rng) * load.stall_ms;
    return ms / 1000.0;
  }

  void run(OutputStage& stage, double seconds) {
    const double until = now + seconds;
    for (;;) {
      const double t = std::min({next_input, next_output, next_wake});
      if (t > until) break;
      now = t;
      if (t == next_input) {
        captured += kBuffer;
        next_input = std::max(t, static_cast<double>(++inputs) * kBuffer / 48000.0 + delay());
      } else if (t == next_output) {
        play();
        last_output = t;
        next_output = std::max(t, static_cast<double>(++outputs) * kBuffer / output_rate + delay());
      } else {
        for (; captured >= kFrame; captured -= kFrame) process(stage, t);
        next_wake = t + 0.001 + delay();
      }
    }
  }

  // The render callback: silence until primed; an underrun plays what there
  // is and primes again.
  void play() {
    if (!primed) {
      if (queued < kBuffer + 960) return;
      primed = true;
    }
    if (queued < kBuffer) {
      ++underruns;
      primed = false;
      queued = 0;
    } else {
      queued -= kBuffer;
    }
  }

  void process(OutputStage& stage, double t) {
    stage.retarget(kBuffer);
    staging.clear();
    stage.process(frame, queued, staging, held_by_device(kBuffer, t - last_output));
    queued += staging.size();
    if (stage.converting() && !engaged_at) engaged_at = t;
    if (t >= estimate_from) {  // the controller's estimate of the drift
      const double ppm = stage.converting() ? stage.correction() * 1e6 : 0.0;
      estimate_min = std::min(estimate_min, ppm);
      estimate_max = std::max(estimate_max, ppm);
    }
  }

  static constexpr std::size_t kBuffer = 512;
  Load load;
  double output_rate;
  std::mt19937 rng;
  double now = 0.0, next_input = 512.0 / 48000.0, next_output = 512.0 / 48000.0, next_wake = 0.001;
  std::uint64_t inputs = 1, outputs = 1;
  double last_output = 0.0;
  std::size_t captured = 0, queued = 0;
  bool primed = false;
  std::size_t underruns = 0;
  std::optional<double> engaged_at;
  double estimate_from = 0.0;
  double estimate_min = 1e9, estimate_max = -1e9;
  std::vector<float> staging = std::vector<float>(4096);
  std::vector<float> frame = std::vector<float>(kFrame, 0.0f);
};

constexpr JitteredDevices::Load kIdle{0.1, 0.0, 0.0};
constexpr JitteredDevices::Load kBusy{1.0, 5.0, 0.05};
constexpr JitteredDevices::Load kLoaded{1.0, 20.0, 0.02};
constexpr JitteredDevices::Load kOverloaded{2.0, 30.0, 0.05};

// With clocks that agree, late callbacks and a late pipeline only move the
// fill about, and the cushion left by the start or an underrun only shifts
// it: two minutes under every load switch no converter on, so the drift the
// engine reports (the controller's correction once the converter runs)
// stays 0.
TEST(OutputStage, SchedulingJitterAloneNeverEngagesTheConverter) {
  for (const JitteredDevices::Load load : {kIdle, kBusy, kLoaded, kOverloaded}) {
    for (const unsigned seed : {1u, 2u, 3u}) {
      auto stage = make(48000, 12000);
      JitteredDevices devices(load, 0.0, seed);
      devices.run(stage, 120.0);
      std::printf("0 ppm, jitter %.1f ms, stalls %.0f ms, seed %u: drift reported %.0f..%.0f ppm, %zu underruns\n",
                  load.jitter_ms, load.stall_ms, seed, devices.estimate_min, devices.estimate_max, devices.underruns);
      EXPECT_FALSE(stage.converting()) << "jitter " << load.jitter_ms << " ms, stalls " << load.stall_ms << " ms, seed "
                                       << seed << ": engaged at " << devices.engaged_at.value_or(0.0) << " s";
    }
  }
}

// A real drift of 200 ppm still shows through the jitter of a busy machine:
// the converter is switched on within a minute, and three minutes in the
// controller's estimate sits on the drift.
TEST(OutputStage, DriftIsStillFoundUnderJitter) {
  for (const double ppm : {200.0, -200.0}) {
    for (const JitteredDevices::Load load : {kIdle, kBusy}) {
      auto stage = make(48000, 12000);
      JitteredDevices devices(load, ppm, 7);
      devices.estimate_from = 150.0;
      devices.run(stage, 180.0);
      std::printf("%.0f ppm, jitter %.1f ms, stalls %.0f ms: engaged at %.1f s, estimate %.0f..%.0f ppm from 150 s\n",
                  ppm, load.jitter_ms, load.stall_ms, devices.engaged_at.value_or(-1.0), devices.estimate_min,
                  devices.estimate_max);
      ASSERT_TRUE(devices.engaged_at) << ppm << " ppm, jitter " << load.jitter_ms << " ms";
      EXPECT_LT(*devices.engaged_at, 60.0) << ppm << " ppm, jitter " << load.jitter_ms << " ms";
      EXPECT_NEAR(devices.estimate_min, ppm, 50.0) << ppm << " ppm, jitter " << load.jitter_ms << " ms";
      EXPECT_NEAR(devices.estimate_max, ppm, 50.0) << ppm << " ppm, jitter " << load.jitter_ms << " ms";
      EXPECT_EQ(devices.underruns, 0u) << ppm << " ppm, jitter " << load.jitter_ms << " ms";
    }
  }
}

TEST(OutputStage, SteadyStateAllocatesNothing) {
  for (const std::uint32_t rate : {48000u, 44100u}) {
    auto stage = make(rate, 12000);
    DeviceSimulation device(300.0);
    device.staging.reserve(4096);
    const auto before = orvena::testing::realtime_allocation_count();
    {
      RealtimeScope rt;
      device.run(stage, 2000);
    }
    EXPECT_EQ(orvena::testing::realtime_allocation_count(), before) << rate;
  }
}

}  // namespace
}  // namespace orvena::engine
