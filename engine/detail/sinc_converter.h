// Band-limited asynchronous sinc converter for one channel: a fixed input
// chunk per call, a variable output count, and a ratio that can be moved
// within ±2 % of its nominal value (the move is ramped across one chunk).
//
// The kernel is a 128-tap windowed sinc (Blackman-Harris squared) tabulated
// at 256 sub-sample phases; an output between two phases is the cubic
// interpolation of the four nearest sub-filters' outputs. The first output
// lies on the first input sample, so the converter adds no delay beyond
// holding back 64 samples of future context until the next chunk arrives.
//
//   auto converter = SincConverter::create(48000.0 / 44100.0, 441);
//   std::size_t produced = *converter->process(chunk_of_441, out_area);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/error.h"
#include "engine/detail/sinc_dot.h"

namespace orvena::engine::detail {

class SincConverter {
 public:
  static constexpr std::size_t kOversampling = 256;
  static constexpr std::size_t kHalfTaps = kSincTaps / 2;
  static constexpr float kCutoff = 0.8947277f;        // of the input Nyquist frequency
  static constexpr double kMaxRelativeRatio = 1.02;

  // The sub-filter table, its rows on 64-byte boundaries.
  struct Table {
    std::vector<float> storage;
    const float* rows = nullptr;
  };

  // `ratio` is output rate / input rate; it must be finite and above 0.
  static Expected<SincConverter> create(double ratio, std::size_t chunk);

  // Converts exactly `chunk` input samples into the front of `out` and
  // returns how many it wrote. Fails, changing nothing, when `out` is smaller
  // than `max_output()`.
  Expected<std::size_t> process(std::span<const float> input, std::span<float> out) noexcept;

  // Moves toward `target` across the next chunk's output. Refused (false)
  // outside [nominal / 1.02, nominal × 1.02].
  bool set_target_ratio(double target) noexcept;

  double current_ratio() const noexcept { return ratio_; }
  double nominal_ratio() const noexcept { return nominal_ratio_; }
  std::size_t chunk() const noexcept { return chunk_; }
  // The most samples one call can write, at the largest permitted ratio.
  std::size_t max_output() const noexcept;

 private:
  SincConverter(double ratio, std::size_t chunk, std::shared_ptr<const Table> table);

  double nominal_ratio_;
  double ratio_;
  double target_ratio_;
  std::size_t chunk_;
  // Sub-filters for the phases -1/256 … 257/256, 128 taps each, so the four
  // neighbours of any phase in [0, 1) are contiguous.
  std::shared_ptr<const Table> table_;
  // The last kSincTaps input samples of the previous chunks, then the chunk.
  std::vector<float> window_;
  // Position of the next output in input samples, from the chunk's first sample.
  double position_ = 0.0;
  SincDotBatch dot_;
  // Scratch for one call, sized for max_output(): the outputs in the order of
  // time, then in the order of their sub-filters.
  std::vector<std::int64_t> positions_, sorted_positions_;
  std::vector<std::uint32_t> sorted_targets_;
  std::array<std::uint32_t, kOversampling> row_starts_{};
};

}  // namespace orvena::engine::detail
