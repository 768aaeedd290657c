/*
 * Checks that constant UUIDs are shared and ignore release, that created ones compare by their
 * bytes, and that text converts both ways or is refused. Created objects are released by hand.
 */
#include "platform/corefoundation/cf_uuid.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// 443ABAB8-E7B3-491A-B985-BEB9187030DB
constexpr CFUUIDBytes kPlugInType = {0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A,
                                     0xB9, 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB};

CFUUIDRef constant_plug_in_type() {
  return CFUUIDGetConstantUUIDWithBytes(nullptr, 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, 0x85, 0xBE,
                                        0xB9, 0x18, 0x70, 0x30, 0xDB);
}

TEST(CFUUIDTest, ConstantUuidsAreInternedAndImmortal) {
  CFUUIDRef first = constant_plug_in_type();
  EXPECT_EQ(constant_plug_in_type(), first);
  // The count is compared with itself before and after the release, so the test does not rely on a
  // particular value for constants.
  const CFIndex count = CFGetRetainCount(first);
  CFRelease(first);
  EXPECT_EQ(CFGetRetainCount(first), count);
  EXPECT_EQ(CFGetTypeID(first), CFUUIDGetTypeID());
}

TEST(CFUUIDTest, CreatedUuidEqualsConstantWithSameBytes) {
  CFUUIDRef created = CFUUIDCreateFromUUIDBytes(nullptr, kPlugInType);
  EXPECT_NE(created, constant_plug_in_type());
  EXPECT_TRUE(CFEqual(created, constant_plug_in_type()));
  CFUUIDBytes other = kPlugInType;
  // Flips the lowest bit of the last byte, DB to DA, so the two UUIDs differ in a single bit.
  other.byte15 ^= 1;
  CFUUIDRef different = CFUUIDCreateFromUUIDBytes(nullptr, other);
  EXPECT_FALSE(CFEqual(created, different));
  // A string spelling the same UUID is still unequal, because the objects are of different types.
  EXPECT_FALSE(CFEqual(created, CFSTR("443ABAB8-E7B3-491A-B985-BEB9187030DB")));
  const CFUUIDBytes back = CFUUIDGetUUIDBytes(created);
  EXPECT_EQ(std::memcmp(&back, &kPlugInType, sizeof back), 0);
  CFRelease(different);
  CFRelease(created);
}

TEST(CFUUIDTest, TextFormRoundTrips) {
  // Mixed case on input; the text written back below is all upper case.
  CFUUIDRef parsed = CFUUIDCreateFromString(nullptr, CFSTR("443abab8-E7B3-491A-b985-BEB9187030DB"));
  ASSERT_NE(parsed, nullptr);
  EXPECT_TRUE(CFEqual(parsed, constant_plug_in_type()));
  CFStringRef text = CFUUIDCreateString(nullptr, parsed);
  EXPECT_STREQ(CFStringGetCStringPtr(text, kCFStringEncodingUTF8), "443ABAB8-E7B3-491A-B985-BEB9187030DB");
  CFRelease(text);
  CFRelease(parsed);
}

TEST(CFUUIDTest, MalformedTextGivesNull) {
  // The first entry has the right length of 36 and fails only where a dash is due, at index 8. The
  // second and third have 35 and 37 characters, and the last fails on its first digit.
  const char* malformed[] = {
      "443ABAB8E7B3-491A-B985-BEB9187030DB-",  // dash misplaced
      "443ABAB8-E7B3-491A-B985-BEB9187030D",   // short
      "443ABAB8-E7B3-491A-B985-BEB9187030DBX", // long
      "G43ABAB8-E7B3-491A-B985-BEB9187030DB",  // not hex
  };
  for (const char* text : malformed) {
    SCOPED_TRACE(text);
    CFStringRef s = CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
    EXPECT_EQ(CFUUIDCreateFromString(nullptr, s), nullptr);
    CFRelease(s);
  }
}

}  // namespace
