/*
 * Pins the sample conversions, the format tables and the error texts to exact values. The float
 * comparisons can be exact because the scales are powers of two.
 */
#include "audio-io/sample_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio-io/errors.h"

namespace orvena::audio_io {
namespace {

// The three arrays run in parallel: entry i of each describes the same format, so a new format
// needs an entry in all of them.
TEST(SampleFormatTest, NamesAndSizesInDeclarationOrder) {
  const SampleFormat formats[] = {SampleFormat::I8,  SampleFormat::I16, SampleFormat::I32, SampleFormat::I64,
                                  SampleFormat::U8,  SampleFormat::U16, SampleFormat::U32, SampleFormat::U64,
                                  SampleFormat::F32, SampleFormat::F64};
  const char* names[] = {"I8", "I16", "I32", "I64", "U8", "U16", "U32", "U64", "F32", "F64"};
  const std::size_t sizes[] = {1, 2, 4, 8, 1, 2, 4, 8, 4, 8};
  for (std::size_t i = 0; i < std::size(formats); ++i) {
    EXPECT_EQ(sample_format_name(formats[i]), names[i]);
    EXPECT_EQ(sample_size(formats[i]), sizes[i]);
  }
}

TEST(SampleFormatTest, FloatToDeviceSamples) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float x;
    std::int32_t i32;
    std::int16_t i16;
    std::uint16_t u16;
  };
  // Full scale is uneven: -1.0 reaches the lowest integer, while 1.0 would land one past the
  // highest and saturates. Each u16 entry is the i16 entry plus 32768, so 0.5 gives 16384 and
  // 49152, and NaN gives silence.
  const Case cases[] = {
      {0.0F, 0, 0, 32768},
      {1.0F, 2147483647, 32767, 65535},
      {-1.0F, -2147483647 - 1, -32768, 0},
      {2.0F, 2147483647, 32767, 65535},
      {-0.99999F, -2147462144, -32767, 1},  // truncated toward zero
      {0.5F, 1073741824, 16384, 49152},
      {nan, 0, 0, 32768},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(f32_to_i32(c.x), c.i32);
    EXPECT_EQ(f32_to_i16(c.x), c.i16);
    EXPECT_EQ(f32_to_u16(c.x), c.u16);
  }
}

TEST(SampleFormatTest, DeviceSamplesToFloat) {
  EXPECT_EQ(i16_to_f32(-32768), -1.0F);
  // 32767 / 32768, so the highest 16-bit sample stays just below 1.0.
  EXPECT_EQ(i16_to_f32(32767), 0.999969482421875F);
  EXPECT_EQ(u16_to_f32(0), -1.0F);
  EXPECT_EQ(u16_to_f32(32768), 0.0F);
  EXPECT_EQ(u16_to_f32(65535), 0.999969482421875F);
  EXPECT_EQ(i32_to_f32(std::numeric_limits<std::int32_t>::min()), -1.0F);
  // The highest 32-bit sample does reach 1.0: a float has 24 significant bits, so 2147483647
  // rounds to 2147483648 before scaling.
  EXPECT_EQ(i32_to_f32(std::numeric_limits<std::int32_t>::max()), 1.0F);
  EXPECT_EQ(silence_value<std::uint16_t>(), 32768);
  EXPECT_EQ(silence_value<float>(), 0.0F);
}

TEST(ErrorsTest, TextsOfEveryVariant) {
  const std::string not_available = "The requested device is no longer available. For example, it has been unplugged.";
  EXPECT_EQ(BuildStreamError::device_not_available().to_string(), not_available);
  EXPECT_EQ(StreamError::device_not_available().to_string(), not_available);
  EXPECT_EQ(DefaultStreamConfigError::device_not_available().to_string(), not_available);
  // Built from its fields because this type has no factory for the variant. The outer parentheses
  // keep the comma inside the braces from splitting the macro's arguments. The text differs from
  // the one the other three types share.
  EXPECT_EQ((PlayStreamError{PlayStreamError::Kind::DeviceNotAvailable, {}}).to_string(),
            "the device associated with the stream is no longer available");
  EXPECT_EQ(DefaultStreamConfigError::stream_type_not_supported().to_string(),
            "The requested stream type is not supported by the device.");
  EXPECT_EQ(BuildStreamError::stream_config_not_supported().to_string(),
            "The requested stream configuration is not supported by the device.");
  EXPECT_EQ((BuildStreamError{BuildStreamError::Kind::InvalidArgument, {}}).to_string(),
            "The requested device does not support this capability (invalid argument)");
  EXPECT_EQ((BuildStreamError{BuildStreamError::Kind::StreamIdOverflow, {}}).to_string(),
            "Adding a new stream ID would cause an overflow");
  EXPECT_EQ(DevicesError::backend_specific("-50").to_string(), "A backend-specific error has occurred: -50");
  EXPECT_EQ(BackendSpecificError{"x"}.to_string(), "A backend-specific error has occurred: x");
  // A negative status this small has 0xFF in its upper bytes, which are no printable characters,
  // so the plain number is expected.
  EXPECT_EQ(status_description(-10868), "-10868");
  // The four characters are the bytes 0x77, 0x68, 0x6F and 0x3F, highest first, which read as one
  // integer make 2003332927.
  EXPECT_EQ(status_description('who?'), "'who?' (2003332927)");
}

}  // namespace
}  // namespace orvena::audio_io
