/*
 * Checks segmentation and the noise floor on synthetic takes whose frame levels are known exactly.
 * Patterns of characters become samples, and the expected bounds are written in frames and scaled
 * to samples before comparison. Separate tests cover takes that are not a whole number of frames,
 * and NaN input, where gapless coverage matters more than the labels.
 */
#include "engine/calibration/vad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace orvena::engine::calibration {
namespace {

// A take built from a frame pattern: '.' a quiet frame (RMS 0.01), 's' a loud
// one (RMS 0.1), '0' digital silence.
std::vector<float> take_from(const std::string& pattern) {
  std::vector<float> take;
  for (const char c : pattern) {
    const float level = c == 's' ? 0.1f : c == '.' ? 0.01f : 0.0f;
    // Alternating the sign gives every sample the same magnitude, so the RMS of the frame equals
    // the level.
    for (std::size_t i = 0; i < kFrameSamples; ++i) take.push_back(i % 2 == 0 ? level : -level);
  }
  return take;
}

struct SegmentCase {
  const char* name;
  std::string pattern;
  std::vector<Segment> expected;  // bounds in frames, scaled below
};

TEST(DetectSegments, FollowsTheFramePatternWithFiveFrameMinimum) {
  // In the patterns with quiet frames and no '0', the floor is 0.01 and the threshold 0.03, so 's'
  // at 0.1 is speech and '.' is not.
  const std::vector<SegmentCase> cases = {
      {"lone frame is never speech", ".", {{0, 1, false}}},
      {"pause then speech", "..........sssssssss", {{0, 10, false}, {10, 19, true}}},
      {"speech burst within five frames of the start absorbed", "...ss.........", {{0, 14, false}}},
      {"speech frame five frames after the start opens a segment of at least five frames",
       "......s.......", {{0, 6, false}, {6, 11, true}, {11, 14, false}}},
      {"pauses within the first five frames of speech are absorbed", ".....s...sssss.....",
       {{0, 5, false}, {5, 14, true}, {14, 19, false}}},
      {"flip before five frames absorbed", "....s.........", {{0, 14, false}}},
      {"last segment may be short", "..........ss", {{0, 10, false}, {10, 12, true}}},
      {"digital silence makes the floor zero and any energy speech", "0000000000..........",
       {{0, 10, false}, {10, 20, true}}},
  };
  for (const auto& c : cases) {
    std::vector<Segment> expected;
    for (const Segment& s : c.expected) {
      expected.push_back({s.start * kFrameSamples, s.end * kFrameSamples, s.is_speech});
    }
    EXPECT_EQ(detect_segments(take_from(c.pattern)), expected) << c.name;
  }
}

TEST(DetectSegments, ShortTakesAndRemainders) {
  EXPECT_TRUE(detect_segments({}).empty());
  const std::vector<float> short_take(959, 0.5f);
  EXPECT_EQ(detect_segments(short_take), (std::vector<Segment>{{0, 959, false}}));
  // A lone frame is its own floor, and 0.5 > 1.5 is false, so even a loud one is a pause.
  const std::vector<float> one_frame(960, 0.5f);
  EXPECT_EQ(detect_segments(one_frame), (std::vector<Segment>{{0, 960, false}}));
  // A remainder shorter than a frame belongs to no segment.
  std::vector<float> take = take_from("..........ssssss");
  // The 500 extra samples are loud, so they would extend the speech if the partial frame were
  // counted.
  take.resize(take.size() + 500, 0.3f);
  const auto segments = detect_segments(take);
  ASSERT_FALSE(segments.empty());
  EXPECT_EQ(segments.back().end, 16 * kFrameSamples);
}

TEST(NoiseFloorEstimate, TenthPercentileWithNaNSortedLast) {
  std::vector<float> rms;
  for (int i = 0; i < 100; ++i) rms.push_back(static_cast<float>(100 - i));  // 100 … 1
  EXPECT_EQ(noise_floor_estimate(rms), 11.0f);  // index 10 of 1 … 100

  // Many NaN frames interleaved: a bare `<` sort is undefined here and can
  // read out of bounds; the ordering puts them last.
  std::vector<float> mixed;
  for (int i = 0; i < 2000; ++i) {
    mixed.push_back(i % 2 == 0 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(i));
  }
  // NaN entries count towards the percentile: 2000 values give index 200, and the odd number there
  // is 1 + 2 × 200 = 401.
  EXPECT_EQ(noise_floor_estimate(mixed), 401.0f);  // index 200 of 1, 3, 5, …

  const std::vector<float> all_nan(10, std::numeric_limits<float>::quiet_NaN());
  EXPECT_TRUE(std::isnan(noise_floor_estimate(all_nan)));
}

TEST(DetectSegments, NaNSamplesNeitherCrashNorLeaveGaps) {
  std::vector<float> take = take_from("..........ssssssssss..........");
  // A step of 1900 is just under two frames, which puts one NaN in frame 0 and one in each odd
  // frame. The initial state is therefore exercised as well as the later flips.
  for (std::size_t i = 0; i < take.size(); i += 1900) take[i] = std::numeric_limits<float>::quiet_NaN();
  const auto segments = detect_segments(take);
  ASSERT_FALSE(segments.empty());
  EXPECT_EQ(segments.front().start, 0u);
  EXPECT_EQ(segments.back().end, take.size());
  for (std::size_t i = 1; i < segments.size(); ++i) EXPECT_EQ(segments[i].start, segments[i - 1].end);
}

}  // namespace
}  // namespace orvena::engine::calibration
