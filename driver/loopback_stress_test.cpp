// The output device's I/O thread writing while the microphone's I/O thread
// reads the same ring, as the audio server runs them: the one hand-over is the
// write end, so a read sees for each sample either what was written for its
// time, a newer sample that overwrote the slot, or silence. Run under
// ThreadSanitizer by the test command. The I/O calls allocate nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "common/realtime.h"
#include "common/testing/alloc_counter.h"
#include "driver/driver_test_support.h"

namespace orvena::driver {
namespace {

constexpr UInt32 kFrames = 480;
constexpr int kCycles = 3000;

float value_at(Float64 t) { return static_cast<float>(t + 0.5); }

// A sample read at time t is silence or the value of t plus whole ring lengths.
bool is_plausible(float sample, Float64 t) {
  if (sample == 0.0f) return true;
  const Float64 written_for = static_cast<Float64>(sample) - 0.5;
  const Float64 laps = (written_for - t) / 16384.0;
  return laps >= 0.0 && laps == std::floor(laps);
}

TEST(LoopbackStress, ConcurrentWriterAndReaderSeeOnlyWholeSamples) {
  testing::LoadedDriver loaded;
  const auto driver = loaded.driver;
  ASSERT_EQ((*driver)->StartIO(driver, 5, 0), 0);
  ASSERT_EQ((*driver)->StartIO(driver, 2, 0), 0);

  std::atomic<Float64> written_until{0.0};
  std::atomic<bool> writer_done{false};
  const auto allocations_before = orvena::testing::realtime_allocation_count();

  std::thread writer([&] {
    std::vector<float> frames(2 * kFrames);
    AudioServerPlugInIOCycleInfo cycle{};
    for (int c = 0; c < kCycles; ++c) {
      const Float64 start = static_cast<Float64>(c) * kFrames;
      for (UInt32 k = 0; k < kFrames; ++k) frames[2 * k] = frames[2 * k + 1] = value_at(start + k);
      cycle.mOutputTime.mSampleTime = start;
      {
        RealtimeScope realtime;
        ASSERT_EQ((*driver)->DoIOOperation(driver, 5, 4, 0, kAudioServerPlugInIOOperationWriteMix, kFrames, &cycle,
                                           frames.data(), nullptr),
                  0);
      }
      written_until.store(start + kFrames, std::memory_order_release);
    }
    writer_done.store(true, std::memory_order_release);
  });

  std::thread reader([&] {
    std::vector<float> frames(2 * kFrames);
    AudioServerPlugInIOCycleInfo cycle{};
    std::size_t data_frames = 0;
    // Reads while the writer runs, and once more close behind its last write
    // (so there is data to see even when the writer ran to its end first).
    for (int c = 0;; ++c) {
      const bool last = writer_done.load(std::memory_order_acquire);
      // Read close behind the writer, and now and then far behind, where it
      // overwrites. Negative times all share the first slot: stay at 0 or later.
      const Float64 end = written_until.load(std::memory_order_acquire);
      const Float64 start = std::max(0.0, c % 7 == 0 && !last ? end - 16384.0 : end - kFrames);
      cycle.mInputTime.mSampleTime = start;
      {
        RealtimeScope realtime;
        ASSERT_EQ((*driver)->DoIOOperation(driver, 2, 3, 0, kAudioServerPlugInIOOperationReadInput, kFrames, &cycle,
                                           frames.data(), nullptr),
                  0);
      }
      for (UInt32 k = 0; k < kFrames; ++k) {
        const Float64 t = start + k;
        // Each sample is whole; the two of a frame may come from different laps.
        ASSERT_TRUE(is_plausible(frames[2 * k], t)) << "t = " << t << " read " << frames[2 * k];
        ASSERT_TRUE(is_plausible(frames[2 * k + 1], t)) << "t = " << t << " read " << frames[2 * k + 1];
        if (frames[2 * k] == value_at(t)) ++data_frames;
      }
      if (last) break;
    }
    EXPECT_GT(data_frames, 0u);
  });

  writer.join();
  reader.join();
  EXPECT_EQ(orvena::testing::realtime_allocation_count(), allocations_before);
}

}  // namespace
}  // namespace orvena::driver
