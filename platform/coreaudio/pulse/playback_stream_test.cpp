#include "platform/coreaudio/pulse/playback_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace orvena::coreaudio::pulse {
namespace {

constexpr std::uint64_t kMicroseconds = 1'000'000;

// How a null sink keeps its time: each piece it plays, a write's worth here,
// adds its length in whole microseconds, rounded down.
std::uint64_t sink_clock_us(const std::vector<std::size_t>& pieces, std::uint32_t rate) {
  std::uint64_t us = 0;
  for (const std::size_t frames : pieces) us += frames * kMicroseconds / rate;
  return us;
}

// Requests of the odd sizes a server asks for after a stall, answered in
// whole granules, leave a null sink's clock exactly where the frames it
// played put it; answered as asked, the sink runs fast (at 48 kHz by 85 ppm
// with these sizes).
TEST(PlaybackStream, WholeGranulesKeepANullSinksClockOnTime) {
  const std::vector<std::size_t> asked{245, 361, 264, 274, 1, 613, 247, 479, 241};
  for (const std::uint32_t rate : {8000U, 16000U, 22050U, 32000U, 44100U, 48000U, 88200U, 96000U, 192000U}) {
    SCOPED_TRACE(rate);
    const std::size_t granule = whole_microsecond_frames(rate);
    EXPECT_EQ(granule * kMicroseconds % rate, 0U);
    for (std::size_t shorter = 1; shorter < granule; ++shorter) ASSERT_NE(shorter * kMicroseconds % rate, 0U);

    std::vector<std::size_t> written;
    std::uint64_t frames = 0;
    for (int second = 0; second < 60; ++second) {
      for (const std::size_t request : asked) {
        const std::size_t answer = whole_granules(request, granule);
        EXPECT_GE(answer, request);
        EXPECT_LT(answer, request + granule);
        written.push_back(answer);
        frames += answer;
      }
    }
    EXPECT_EQ(sink_clock_us(written, rate), frames * kMicroseconds / rate);
  }

  std::vector<std::size_t> as_asked;
  std::uint64_t frames = 0;
  for (int second = 0; second < 60; ++second) {
    for (const std::size_t request : asked) {
      as_asked.push_back(request);
      frames += request;
    }
  }
  const double exact_us = static_cast<double>(frames) * kMicroseconds / 48000;
  const double fast_ppm = (exact_us - static_cast<double>(sink_clock_us(as_asked, 48000))) / exact_us * 1e6;
  EXPECT_GT(fast_ppm, 50.0);
}

}  // namespace
}  // namespace orvena::coreaudio::pulse
