// A ring of interleaved float frames between a sound-server stream's callback
// and a HAL I/O thread, which run on different schedules and, on a desktop, on
// different clocks. It keeps the delay between its two ends constant.
//
// The consumer starts once the ring holds one turn plus its target (silence
// until then, not counted): after that turn the ring holds the target, the
// margin that absorbs the two ends' jitter. Later turns find more or less
// depending on how the two ends' schedules interleave; the level the ring
// settles at over its first second is the one it keeps.
//   - A turn that finds too few frames plays silence in their place: an
//     underrun. Those frames usually turn up afterwards (the producer was
//     late, not lost); they are late, and dropped as they arrive beyond the
//     target, so the glitch leaves no delay behind but the step below.
//   - Each new glitch raises the target by a step (within a cap): a machine
//     whose threads wake late gets the margin it needs, and keeps it, while
//     an idle one keeps the small delay it started with.
//   - The fill averaged over about a second, against the settled level, gives
//     the correction that keeps the two clocks together (correction());
//     whoever can steer a clock applies it. The fill counts what the
//     producer has made since its last burst, by the time passed, so the
//     bursts' sawtooth does not mistake the phase of the two schedules for
//     a drift. A ring whose average still drifts far above the settled level
//     is trimmed back to the target.
//   - Frames that find the ring full are lost (overrun frames).
//
//   StreamRing ring({.channels = 2, .rate = 48000, .capacity_frames = 12000,
//                    .producer_burst_frames = 240, .trim_above_frames = 960});
//   ring.write_rt(captured, now_ns);   // producer thread
//   ring.read_rt(out, now_ns);         // consumer thread: `out` is always filled
//   scalar = 1.0 + ring.correction();
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/spsc_ring.h"

namespace orvena::coreaudio::pulse {

// What went wrong on the way through a ring or a stream, since it was made.
struct IoCounters {
  std::uint64_t underruns = 0;         // consumer turns that played silence for missing frames
  std::uint64_t late_frames = 0;       // frames dropped after an underrun: their turn had passed
  std::uint64_t overrun_frames = 0;    // frames lost because the ring was full
  std::uint64_t trimmed_frames = 0;    // frames dropped to bring a lasting excess back to the target
  std::uint64_t target_raises = 0;     // glitches that made a ring's target larger
  std::uint64_t server_underruns = 0;  // playback streams the server found empty (the audible ones)

  IoCounters& operator+=(const IoCounters& other);
  IoCounters operator-(const IoCounters& other) const;
};

struct StreamRingSettings {
  std::uint32_t channels = 1;
  std::uint32_t rate = 48000;
  std::size_t capacity_frames = 0;
  // What the producer writes at a time (a fragment, a HAL cycle).
  std::size_t producer_burst_frames = 0;
  // An average fill this far above the settled level is trimmed back to the target.
  std::size_t trim_above_frames = 0;
};

class StreamRing {
 public:
  // The steering correction stays within this (a clock that far off is no
  // clock drift: the trim handles it).
  static constexpr double kMaxCorrection = 0.002;

  // The target a ring needs: one burst of its producer (the producer's and
  // the consumer's turns may come in either order, and that order flips
  // with the slightest jitter when their periods are alike) plus a margin
  // for the jitter itself.
  static std::size_t target_frames(std::size_t producer_burst_frames, std::uint32_t rate);

  explicit StreamRing(const StreamRingSettings& settings);

  // Producer thread, with the host time now. Returns the frames stored; the
  // rest are overrun frames.
  std::size_t write_rt(std::span<const float> interleaved, std::uint64_t now_ns) noexcept;
  // A hole in the producer's stream: silence of that length.
  std::size_t write_silence_rt(std::size_t frames, std::uint64_t now_ns) noexcept;

  // Consumer thread. True once the ring has held one turn of `frames` plus
  // the target (then for good, until reset()).
  bool prime_rt(std::size_t frames) noexcept;
  // Fills every frame of `interleaved`: from the ring, silence for a shortfall.
  void read_rt(std::span<float> interleaved, std::uint64_t now_ns) noexcept;
  // The consumer's far end lost audio and then takes more than its turn (a
  // server that played silence asks for what it skipped): the ring plays
  // silence until it holds a turn and its target again, instead of running
  // short for good.
  void restart_rt() noexcept;

  // Any thread: how much faster the consumer's clock should run than the
  // producer's (negative: slower) to hold the target, within kMaxCorrection.
  double correction() const noexcept { return correction_.load(std::memory_order_relaxed); }
  // Any thread: the average fill after a consumer turn, and the level it is
  // held at (0 until settled), in frames.
  double average_fill() const noexcept { return average_fill_shared_.load(std::memory_order_relaxed); }
  double settled_fill() const noexcept { return settled_fill_shared_.load(std::memory_order_relaxed); }
  IoCounters counters() const noexcept;
  std::uint32_t channels() const noexcept { return channels_; }
  // Any thread: the target now (raised by glitches).
  std::size_t target_frames() const noexcept { return target_shared_.load(std::memory_order_relaxed); }

  // Empties the ring and starts over (priming again). Only while neither end runs.
  void reset() noexcept;

 private:
  void drop_rt(std::size_t frames) noexcept;
  void steer_rt(std::size_t frames, double level) noexcept;
  void settle_again_rt() noexcept;

  const std::uint32_t channels_;
  const std::uint32_t rate_;
  const std::size_t burst_;
  const std::size_t initial_target_;
  const std::size_t max_target_;
  const std::size_t trim_above_;
  SpscProducer<float> producer_;
  SpscConsumer<float> consumer_;

  // Consumer thread.
  std::size_t target_;
  bool primed_ = false;
  bool underran_ = false;          // the last turn was short
  std::size_t owed_ = 0;           // silent frames played whose originals may still come
  std::size_t owed_window_ = 0;    // frames of turns left before those originals count as lost
  double average_fill_ = 0.0;
  std::size_t settling_frames_ = 0;  // turns' frames left before the level is taken
  double settling_sum_ = 0.0;
  double settling_weight_ = 0.0;
  double settled_fill_ = 0.0;

  // Host time of the producer's last write. Relaxed: it only refines the
  // fill estimate, and no data depends on it.
  std::atomic<std::uint64_t> last_write_ns_{0};
  // Relaxed: statistics and a slowly moving correction, read by other threads
  // without any data depending on them.
  std::atomic<double> correction_{0.0};
  std::atomic<double> average_fill_shared_{0.0};
  std::atomic<double> settled_fill_shared_{0.0};
  std::atomic<std::size_t> target_shared_{0};
  std::atomic<std::uint64_t> underruns_{0};
  std::atomic<std::uint64_t> late_frames_{0};
  std::atomic<std::uint64_t> overrun_frames_{0};
  std::atomic<std::uint64_t> trimmed_frames_{0};
  std::atomic<std::uint64_t> target_raises_{0};
};

}  // namespace orvena::coreaudio::pulse
