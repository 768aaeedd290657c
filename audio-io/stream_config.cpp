/*
 * Converts nanosecond counts to normalized instants, and frame counts to durations rounded to the
 * nearest nanosecond.
 */
#include "audio-io/stream_config.h"

#include <cmath>

namespace orvena::audio_io {

StreamInstant StreamInstant::from_nanos(std::int64_t nanos) {
  std::int64_t secs = nanos / 1'000'000'000;
  std::int64_t rest = nanos % 1'000'000'000;
  // Division truncates toward zero: -1 gives 0 and -1, which the borrow turns into {-1,
  // 999999999}.
  if (rest < 0) {
    rest += 1'000'000'000;
    --secs;
  }
  return {secs, static_cast<std::uint32_t>(rest)};
}

std::chrono::nanoseconds frames_to_duration(std::uint64_t frames, double sample_rate) {
  const double seconds = static_cast<double>(frames) / sample_rate;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

}  // namespace orvena::audio_io
