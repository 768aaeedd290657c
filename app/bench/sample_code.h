// A signal whose every sample says where it belongs: sample n of the player
// carries n modulo 32768 as an odd multiple of 1/32768. Such values pass
// through float and 16-bit paths unchanged and are never exactly 0, so a
// recording of the signal tells, sample by sample, what was lost, repeated
// or replaced by digital silence on the way. Bench code.
//
//   CodeTracker tracker(48000);
//   tracker.feed(chunk, frames, channels, arrival_us);   // as the recording arrives
//   tracker.report();                                     // dropouts, slips, corrupt samples
//   delay_ms(reference, tracker);                         // how far behind the reference it runs
//   shared_disturbances(reference, tracker);              // its dropouts and slips the reference had too
#pragma once

#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace orvena::bench {

inline constexpr std::int64_t kCodePeriod = 32768;

inline float encode_sample(std::int64_t n) {
  const std::int64_t code = n % kCodePeriod;
  return static_cast<float>(2 * code + 1 - kCodePeriod) / static_cast<float>(kCodePeriod);
}

// The code a sample carries, or none (silence, or a value no code has).
inline std::optional<std::int64_t> decode_sample(float x) {
  const double scaled = static_cast<double>(x) * kCodePeriod + kCodePeriod - 1;
  const double rounded = std::nearbyint(scaled);
  if (rounded != scaled || rounded < 0 || rounded > 2 * kCodePeriod - 2 || static_cast<std::int64_t>(rounded) % 2 != 0) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(rounded) / 2;
}

// What a recording of the coded signal lost or gained so far.
struct CodeReport {
  std::uint64_t samples = 0;        // since the first coded sample
  std::uint64_t dropouts = 0;       // runs of digital silence
  std::uint64_t dropout_samples = 0;
  std::uint64_t longest_dropout = 0;
  std::uint64_t slips = 0;          // places where the count jumps (after a dropout or not)
  std::int64_t net_shift = 0;       // samples the recording now runs later (+) or earlier (-)
  std::uint64_t removed = 0;        // samples skipped at the slips
  std::uint64_t inserted = 0;       // samples repeated, or silence that pushed the rest later
  std::uint64_t corrupt = 0;        // samples carrying no code at all
};

// Follows one recording of the coded signal as it arrives. Thread-safe.
class CodeTracker {
 public:
  explicit CodeTracker(std::uint32_t rate) : rate_(rate) {}

  // `frames` interleaved frames (channel 0 is read) that reached the program
  // at `arrival_us` (monotonic microseconds), after every frame fed before.
  void feed(const float* interleaved, std::size_t frames, std::size_t channels, std::uint64_t arrival_us);

  CodeReport report() const;
  // Where each dropout and slip so far fell: the player's positions (unwrapped)
  // from the last sample heard before it to the first heard after it.
  std::vector<std::pair<std::int64_t, std::int64_t>> disturbances() const;
  // The recording's time of the sample carrying position `position` of the
  // player (unwrapped), in monotonic microseconds; none before it started.
  std::optional<double> time_of(std::int64_t position) const;
  // The player position heard most recently and its time.
  std::optional<std::pair<std::int64_t, double>> latest() const;

 private:
  struct Mark {
    std::int64_t position;  // the player's position, unwrapped
    std::uint64_t index;    // its sample in the recording
  };
  double time_of_index_locked(std::uint64_t index) const;

  const std::uint32_t rate_;
  mutable std::mutex mutex_;
  std::uint64_t index_ = 0;             // samples fed
  std::optional<double> first_us_;      // the earliest dating of sample 0
  bool started_ = false;
  std::int64_t position_ = 0;           // of the last coded sample
  std::uint64_t silence_run_ = 0;
  CodeReport report_;
  std::vector<Mark> marks_;             // one per change of alignment, and every second
  std::vector<std::pair<std::int64_t, std::int64_t>> disturbances_;
};

// How far `later` runs behind `earlier` now, in ms: both record the coded
// signal; none until both have heard the same position.
std::optional<double> delay_ms(const CodeTracker& earlier, const CodeTracker& later);

// How many of `later`'s dropouts and slips touch the positions of one of
// `earlier`'s: a stage that only passes on what reached it shows the same.
std::uint64_t shared_disturbances(const CodeTracker& earlier, const CodeTracker& later);

}  // namespace orvena::bench
