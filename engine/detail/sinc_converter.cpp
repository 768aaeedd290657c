#include "engine/detail/sinc_converter.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <utility>

namespace orvena::engine::detail {

namespace {

constexpr std::size_t kTableRows = SincConverter::kOversampling + 3;
constexpr std::size_t kHistory = kSincTaps;

// Blackman-Harris, squared, over the kernel's span; z runs from 0 to 1.
double window(double z) {
  constexpr double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
  const double w = 2.0 * std::numbers::pi * z;
  const double bh = a0 - a1 * std::cos(w) + a2 * std::cos(2.0 * w) - a3 * std::cos(3.0 * w);
  return bh * bh;
}

// The windowed sinc at an offset of u input samples from the output point.
double kernel(double u, double cutoff) {
  const double half = static_cast<double>(SincConverter::kHalfTaps);
  if (u <= -half || u >= half) return 0.0;
  const double x = cutoff * u;
  const double sinc = x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
  return cutoff * sinc * window((u + half) / (2.0 * half));
}

// Row r holds the phase (r - 1) / 256; tap m sits at u = phase + 63 - m.
std::shared_ptr<const SincConverter::Table> build_table(double cutoff) {
  std::vector<double> values(kTableRows * kSincTaps);
  double sum = 0.0;
  for (std::size_t row = 0; row < kTableRows; ++row) {
    const double phase = (static_cast<double>(row) - 1.0) / static_cast<double>(SincConverter::kOversampling);
    for (std::size_t m = 0; m < kSincTaps; ++m) {
      const double v = kernel(phase + static_cast<double>(SincConverter::kHalfTaps - 1) - static_cast<double>(m), cutoff);
      values[row * kSincTaps + m] = v;
      if (row >= 1 && row <= SincConverter::kOversampling) sum += v;
    }
  }
  // Unity gain at DC, on average over the phases.
  const double scale = static_cast<double>(SincConverter::kOversampling) / sum;
  auto table = std::make_shared<SincConverter::Table>();
  table->storage.resize(values.size() + 16);
  float* rows = table->storage.data();
  rows += (64 - reinterpret_cast<std::uintptr_t>(rows) % 64) % 64 / sizeof(float);
  std::transform(values.begin(), values.end(), rows, [scale](double v) { return static_cast<float>(v * scale); });
  table->rows = rows;
  return table;
}

}  // namespace

Expected<SincConverter> SincConverter::create(double ratio, std::size_t chunk) {
  if (!(ratio > 0.0) || !std::isfinite(ratio) || chunk == 0) {
    return Error("paramètres de rééchantillonnage valides");
  }
  const double cutoff = ratio < 1.0 ? kCutoff * ratio : kCutoff;
  return SincConverter(ratio, chunk, build_table(cutoff));
}

SincConverter::SincConverter(double ratio, std::size_t chunk, std::shared_ptr<const Table> table)
    : nominal_ratio_(ratio),
      ratio_(ratio),
      target_ratio_(ratio),
      chunk_(chunk),
      table_(std::move(table)),
      window_(kHistory + chunk, 0.0f),
      dot_(best_sinc_dot_batch()) {
  const std::size_t most = max_output();
  positions_.resize(most);
  sorted_positions_.resize(most);
  sorted_targets_.resize(most);
}

std::size_t SincConverter::max_output() const noexcept {
  // Each call starts at most 64 samples before its chunk and stops 64 before
  // its end, so it covers at most `chunk` input samples.
  return static_cast<std::size_t>(static_cast<double>(chunk_) * nominal_ratio_ * kMaxRelativeRatio) + 2;
}

bool SincConverter::set_target_ratio(double target) noexcept {
  const double relative = target / nominal_ratio_;
  if (!(relative <= kMaxRelativeRatio && 1.0 / kMaxRelativeRatio <= relative)) return false;
  target_ratio_ = target;
  return true;
}

Expected<std::size_t> SincConverter::process(std::span<const float> input, std::span<float> out) noexcept {
  assert(input.size() == chunk_ && "the converter takes exactly one chunk per call");
  if (out.size() < max_output()) return Error("output area too small for one chunk");
  std::copy(input.begin(), input.end(), window_.begin() + kHistory);

  // The input step per output moves linearly from the current to the target
  // ratio across this chunk: step = from + (to - from) · offset / chunk, where
  // offset = position - start stays below one chunk (a call starts at most
  // 64 samples before its chunk and stops 64 before its end). So
  // offset' = offset · growth + from with growth = 1 + (to - from) / chunk.
  // Four chains take every fourth output (offset four outputs on is
  // offset · growth⁴ + from · (1 + growth + growth² + growth³)), so that the
  // multiply-add's latency paces every fourth output, not every one.
  const double step_from = 1.0 / ratio_;
  const double growth = 1.0 + (1.0 / target_ratio_ - step_from) / static_cast<double>(chunk_);
  const double growth2 = growth * growth;
  const double growth4 = growth2 * growth2;
  const double step4 = step_from * ((1.0 + growth) + growth2 * (1.0 + growth));
  const double start = position_;
  const double end = static_cast<double>(chunk_) - static_cast<double>(kHalfTaps);
  // Each output's position, shifted by kHistory (never below 0: positions
  // never fall below -kHistory) to start at the window's first sample, in
  // the fixed point of sinc_dot.h.
  constexpr double kOne = 4294967296.0;
  const double shift = start + static_cast<double>(kHistory);
  // The rows are counted on the way (for the sort below).
  std::int64_t* positions = positions_.data();
  std::uint32_t* starts = row_starts_.data();
  std::fill_n(starts, kOversampling, 0u);
  double o0 = 0.0, o1 = step_from, o2 = o1 * growth + step_from, o3 = o2 * growth + step_from;
  std::size_t produced = 0;
  const auto next = [&](double& offset) {
    if (start + offset >= end) return false;
    const auto fixed = static_cast<std::int64_t>((offset + shift) * kOne);
    positions[produced++] = fixed;
    ++starts[sinc_row(fixed)];
    offset = offset * growth4 + step4;
    return true;
  };
  double position = start;
  for (;;) {
    if (!next(o0)) {
      position += o0;
      break;
    }
    if (!next(o1)) {
      position += o1;
      break;
    }
    if (!next(o2)) {
      position += o2;
      break;
    }
    if (!next(o3)) {
      position += o3;
      break;
    }
  }
  assert(produced == 0 ||
         sinc_taps(window_.data(), positions[produced - 1]) + kSincTaps <= window_.data() + window_.size());

  // Successive outputs jump across the whole table (132 KiB, beyond the
  // first-level cache); taken in order of phase they share three of their
  // four sub-filters with the previous one, the table streams through the
  // cache once per chunk, and neighbours share their loads (sinc_dot.h).
  // Each output's arithmetic is unchanged. A counting sort by row.
  std::uint32_t sum = 0;
  for (std::size_t row = 0; row < kOversampling; ++row) sum += std::exchange(starts[row], sum);
  std::int64_t* sorted_positions = sorted_positions_.data();
  std::uint32_t* sorted_targets = sorted_targets_.data();
  for (std::size_t k = 0; k < produced; ++k) {
    const std::uint32_t i = starts[sinc_row(positions[k])]++;
    sorted_positions[i] = positions[k];
    sorted_targets[i] = static_cast<std::uint32_t>(k);
  }
  dot_({.window = window_.data(), .positions = sorted_positions, .targets = sorted_targets, .count = produced},
       table_->rows, out.data());
  ratio_ = target_ratio_;
  position_ = position - static_cast<double>(chunk_);
  std::copy(window_.end() - kHistory, window_.end(), window_.begin());
  return produced;
}

}  // namespace orvena::engine::detail
