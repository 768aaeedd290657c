#include "app/bench/sample_code.h"

#include <algorithm>

namespace orvena::bench {
namespace {
// 100 ms at 48 kHz: delays up to half a second stay unambiguous.
constexpr std::int64_t kStepBack = 4800;
}  // namespace

void CodeTracker::feed(const float* interleaved, std::size_t frames, std::size_t channels, std::uint64_t arrival_us) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < frames; ++i, ++index_) {
    const float x = interleaved[i * channels];
    if (!started_) {
      const auto code = decode_sample(x);
      if (!code) continue;
      started_ = true;
      position_ = *code;
      marks_.push_back({position_, index_});
      continue;
    }
    ++report_.samples;
    if (x == 0.0F) {
      ++silence_run_;
      continue;
    }
    const auto code = decode_sample(x);
    if (!code) {
      ++report_.corrupt;
      ++position_;
      continue;
    }
    // Where the count says this sample belongs, against where it would be
    // had nothing slipped: a gap of silence that replaced as many samples
    // keeps the count, anything else moves it.
    const std::int64_t expected = position_ + 1 + static_cast<std::int64_t>(silence_run_);
    std::int64_t jump = (*code - expected) % kCodePeriod;
    if (jump >= kCodePeriod / 2) jump -= kCodePeriod;
    if (jump < -kCodePeriod / 2) jump += kCodePeriod;
    if (silence_run_ > 0) {
      ++report_.dropouts;
      report_.dropout_samples += silence_run_;
      report_.longest_dropout = std::max(report_.longest_dropout, silence_run_);
    }
    if (jump != 0) {
      ++report_.slips;
      report_.net_shift -= jump;
      if (jump > 0) report_.removed += static_cast<std::uint64_t>(jump);
      else report_.inserted += static_cast<std::uint64_t>(-jump);
    }
    if (silence_run_ > 0 || jump != 0) disturbances_.emplace_back(position_, expected + jump);
    position_ = expected + jump;
    silence_run_ = 0;
    if (jump != 0 || index_ - marks_.back().index >= rate_) marks_.push_back({position_, index_});
  }
  // Every chunk dates the first sample: it arrived now, after all the
  // samples before it; the earliest dating is the least delayed one.
  const double first = static_cast<double>(arrival_us) - static_cast<double>(index_) * 1e6 / rate_;
  if (!first_us_ || first < *first_us_) first_us_ = first;
}

CodeReport CodeTracker::report() const {
  std::lock_guard lock(mutex_);
  return report_;
}

std::vector<std::pair<std::int64_t, std::int64_t>> CodeTracker::disturbances() const {
  std::lock_guard lock(mutex_);
  return disturbances_;
}

std::uint64_t shared_disturbances(const CodeTracker& earlier, const CodeTracker& later) {
  const auto earlier_latest = earlier.latest();
  const auto later_latest = later.latest();
  if (!earlier_latest || !later_latest) return 0;
  // Each counts from its own first sample: the counts differ by whole
  // periods, the later one running less than half a period behind.
  const std::int64_t apart = earlier_latest->first - later_latest->first;
  std::int64_t within = (apart % kCodePeriod + kCodePeriod) % kCodePeriod;
  if (within > kCodePeriod / 2) within -= kCodePeriod;
  const std::int64_t offset = apart - within;
  const auto before = earlier.disturbances();
  std::uint64_t shared = 0;
  for (auto [from, to] : later.disturbances()) {
    from += offset;
    to += offset;
    // Both lists grow with the position; a slip can step back, so each is
    // checked against all (a few hundred at most).
    shared += std::any_of(before.begin(), before.end(), [&](const auto& b) {
      return std::min(from, to) <= std::max(b.first, b.second) && std::min(b.first, b.second) <= std::max(from, to);
    });
  }
  return shared;
}

double CodeTracker::time_of_index_locked(std::uint64_t index) const {
  return *first_us_ + static_cast<double>(index) * 1e6 / rate_;
}

std::optional<double> CodeTracker::time_of(std::int64_t position) const {
  std::lock_guard lock(mutex_);
  if (marks_.empty() || !first_us_) return std::nullopt;
  // The last mark at or before the position (positions grow but for slips).
  auto mark = std::find_if(marks_.rbegin(), marks_.rend(), [&](const Mark& m) { return m.position <= position; });
  if (mark == marks_.rend()) return std::nullopt;
  const std::uint64_t index = mark->index + static_cast<std::uint64_t>(position - mark->position);
  if (index >= index_) return std::nullopt;
  return time_of_index_locked(index);
}

std::optional<std::pair<std::int64_t, double>> CodeTracker::latest() const {
  std::lock_guard lock(mutex_);
  if (!started_ || !first_us_) return std::nullopt;
  return std::pair{position_, time_of_index_locked(index_ - 1)};
}

std::optional<double> delay_ms(const CodeTracker& earlier, const CodeTracker& later) {
  const auto heard = later.latest();
  const auto earlier_latest = earlier.latest();
  if (!heard || !earlier_latest) return std::nullopt;
  // A position the later one heard a moment ago, which the earlier one has
  // surely heard too (one may hand its samples on later than the other).
  std::int64_t position = heard->first - kStepBack;
  const auto heard_then = later.time_of(position);
  if (!heard_then) return std::nullopt;
  // Both count the player's samples modulo the period from their own first
  // sample: bring the position into the earlier one's count.
  const std::int64_t behind = ((earlier_latest->first - position) % kCodePeriod + kCodePeriod) % kCodePeriod;
  const auto then = earlier.time_of(earlier_latest->first - behind);
  if (!then) return std::nullopt;
  return (*heard_then - *then) / 1000.0;
}

}  // namespace orvena::bench
