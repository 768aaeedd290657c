#include "engine/output_clock.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvena::engine {
namespace {

constexpr auto relaxed = std::memory_order_relaxed;
constexpr double kNotPlaying = std::numeric_limits<double>::quiet_NaN();
// The line follows the callbacks over about a second: far longer than any
// pattern of bursts, far shorter than a clock drift takes to matter.
constexpr double kFollowSeconds = 1.0;
// A callback this far from the line (50 ms) comes after a stall, or the
// device took a stretch it will not play: the line starts from it afresh.
constexpr double kRealignSeconds = 0.05;

double frames_at(std::uint64_t now_us, std::uint32_t rate) {
  return static_cast<double>(now_us) * static_cast<double>(rate) / 1e6;
}

}  // namespace

OutputClock::OutputClock() noexcept : origin_(kNotPlaying) {}

void OutputClock::on_callback_rt(std::uint64_t read_before, std::uint64_t frames, std::uint64_t now_us,
                                 std::uint32_t rate, bool restart) noexcept {
  const double elapsed = frames_at(now_us, rate);
  const double here = static_cast<double>(read_before) - elapsed;
  const double origin = origin_.load(relaxed);
  const double error = here - origin;
  if (restart || std::isnan(origin) || std::fabs(error) > kRealignSeconds * rate) {
    origin_.store(here, relaxed);
    return;
  }
  const double weight = std::min(1.0, static_cast<double>(frames) / (kFollowSeconds * rate));
  origin_.store(origin + weight * error, relaxed);
}

void OutputClock::stop_rt() noexcept { origin_.store(kNotPlaying, relaxed); }

double OutputClock::held(std::uint64_t read_total, std::uint64_t now_us, std::uint32_t rate) const noexcept {
  const double origin = origin_.load(relaxed);
  if (std::isnan(origin)) return 0.0;
  return static_cast<double>(read_total) - (origin + frames_at(now_us, rate));
}

}  // namespace orvena::engine
