/*
 * Exercises the CoreFoundation string functions through their public calls: which bytes creation
 * accepts, when stored bytes can be read directly, when copying out fails, how texts of different
 * origin compare, and how references are counted. Most created strings sit in a small owner that
 * releases them, while the reference-counting tests call CFRetain and CFRelease by hand.
 */
#include "platform/corefoundation/cf_string.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Owns one reference for the test's duration.
struct Owned {
  CFStringRef string;
  // Creation returns null for rejected text, so null is skipped. Copying an Owned would release
  // one reference twice, so keep each one a local.
  ~Owned() {
    if (string != nullptr) CFRelease(string);
  }
};

TEST(CFStringTest, CreationRejectsTextInvalidForTheEncoding) {
  struct Case {
    const char* name;
    std::string bytes;
    CFStringEncoding encoding;
    bool valid;
    CFIndex utf16_length;
  };
  // Among the rejected rows, C0 AF spells U+002F in two bytes instead of one, ED A0 80 would
  // decode to U+D800, and F4 90 80 80 to U+110000, one past the last code point.
  const Case cases[] = {
      {"ascii", "Built-in Microphone", kCFStringEncodingUTF8, true, 19},
      {"two-byte", "Micro intégré", kCFStringEncodingUTF8, true, 13},
      {"outside the basic plane counts two units", "mic \xF0\x9F\x8E\xA4", kCFStringEncodingUTF8, true, 6},
      {"empty", "", kCFStringEncodingUTF8, true, 0},
      {"overlong slash", "\xC0\xAF", kCFStringEncodingUTF8, false, 0},
      {"encoded surrogate", "\xED\xA0\x80", kCFStringEncodingUTF8, false, 0},
      {"truncated sequence", "caf\xC3", kCFStringEncodingUTF8, false, 0},
      {"stray continuation", "\x80", kCFStringEncodingUTF8, false, 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kCFStringEncodingUTF8, false, 0},
      {"non-ascii as ascii", "intégré", kCFStringEncodingASCII, false, 0},
      {"ascii as ascii", "USB", kCFStringEncodingASCII, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Owned s{CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(c.bytes.data()),
                                    static_cast<CFIndex>(c.bytes.size()), c.encoding, false)};
    // A mismatch ends the whole test, so later rows do not run and CFStringGetLength is not
    // reached with a null string.
    ASSERT_EQ(s.string != nullptr, c.valid);
    if (c.valid) {
      EXPECT_EQ(CFStringGetLength(s.string), c.utf16_length);
    }
  }
}

TEST(CFStringTest, Utf8StringsExposeTheirBytesAndUtf16StringsDoNot) {
  Owned from_utf8{CFStringCreateWithCString(nullptr, "ORVENA Microphone", kCFStringEncodingUTF8)};
  ASSERT_NE(CFStringGetCStringPtr(from_utf8.string, kCFStringEncodingUTF8), nullptr);
  EXPECT_STREQ(CFStringGetCStringPtr(from_utf8.string, kCFStringEncodingUTF8), "ORVENA Microphone");

  const UniChar units[] = {u'M', u'i', u'c', u' ', 0x00E9};
  Owned from_utf16{CFStringCreateWithCharacters(nullptr, units, 5)};
  EXPECT_EQ(CFStringGetCStringPtr(from_utf16.string, kCFStringEncodingUTF8), nullptr);
  // Five units become six bytes, since 00E9 takes two in UTF-8; with the terminator that is 7 of
  // the 16 available.
  char buffer[16] = {};
  ASSERT_TRUE(CFStringGetCString(from_utf16.string, buffer, sizeof buffer, kCFStringEncodingUTF8));
  EXPECT_STREQ(buffer, "Mic \xC3\xA9");
}

TEST(CFStringTest, CopyFailsWhenTextAndTerminatorDoNotFit) {
  const std::string name(254, 'a');
  Owned s{CFStringCreateWithCString(nullptr, name.c_str(), kCFStringEncodingUTF8)};
  // Exact fit: 254 characters plus the zero take all 255 bytes. Because of the 'x' filling, the
  // zero at index 254 can only come from the copy.
  std::vector<char> buffer(255, 'x');
  ASSERT_TRUE(CFStringGetCString(s.string, buffer.data(), 255, kCFStringEncodingUTF8));
  EXPECT_EQ(std::string(buffer.data()), name);

  // One character more needs 256 bytes, so 255 is refused and 256 accepted. The buffer is
  // unspecified after the refusal and is not read.
  const std::string longer(255, 'b');
  Owned too_long{CFStringCreateWithCString(nullptr, longer.c_str(), kCFStringEncodingUTF8)};
  EXPECT_FALSE(CFStringGetCString(too_long.string, buffer.data(), 255, kCFStringEncodingUTF8));
  std::vector<char> bigger(256);
  EXPECT_TRUE(CFStringGetCString(too_long.string, bigger.data(), 256, kCFStringEncodingUTF8));
}

TEST(CFStringTest, UnpairedSurrogateHasNoUtf8Form) {
  // D800 opens a pair that 'b' cannot close. Creation still succeeds and counts three units; only
  // the conversion fails.
  const UniChar units[] = {u'a', 0xD800, u'b'};
  Owned s{CFStringCreateWithCharacters(nullptr, units, 3)};
  ASSERT_NE(s.string, nullptr);
  EXPECT_EQ(CFStringGetLength(s.string), 3);
  char buffer[16] = {};
  EXPECT_FALSE(CFStringGetCString(s.string, buffer, sizeof buffer, kCFStringEncodingUTF8));

  // In hex, (D83C - D800) * 400 + (DFA4 - DC00) + 10000 gives 1F3A4.
  const UniChar pair[] = {0xD83C, 0xDFA4};  // U+1F3A4
  Owned paired{CFStringCreateWithCharacters(nullptr, pair, 2)};
  ASSERT_TRUE(CFStringGetCString(paired.string, buffer, sizeof buffer, kCFStringEncodingUTF8));
  EXPECT_STREQ(buffer, "\xF0\x9F\x8E\xA4");
}

TEST(CFStringTest, CompareAndEqualAgreeAcrossRepresentations) {
  Owned utf8{CFStringCreateWithCString(nullptr, "com.orvena.microphone.device", kCFStringEncodingUTF8)};
  std::u16string text = u"com.orvena.microphone.device";
  Owned utf16{CFStringCreateWithCharacters(nullptr, reinterpret_cast<const UniChar*>(text.data()),
                                           static_cast<CFIndex>(text.size()))};
  EXPECT_EQ(CFStringCompare(utf8.string, utf16.string, 0), kCFCompareEqualTo);
  EXPECT_TRUE(CFEqual(utf8.string, utf16.string));
  EXPECT_TRUE(CFEqual(utf8.string, CFSTR("com.orvena.microphone.device")));
  EXPECT_EQ(CFStringCompare(utf8.string, CFSTR("com.orvena.microphone.output"), 0), kCFCompareLessThan);
  EXPECT_EQ(CFStringCompare(CFSTR("b"), CFSTR("a"), 0), kCFCompareGreaterThan);
  EXPECT_FALSE(CFEqual(CFSTR("a"), CFSTR("A")));
}

TEST(CFStringTest, ConstantStringsIgnoreRetainAndRelease) {
  // Each CFSTR in the source has its own static string, so the pointer is kept to make every call
  // act on one object. Two releases against one retain would lower an ordinary count by one.
  CFStringRef constant = CFSTR("ORVENA");
  const CFIndex count = CFGetRetainCount(constant);
  CFRelease(constant);
  CFRelease(constant);
  CFRetain(constant);
  EXPECT_EQ(CFGetRetainCount(constant), count);
  EXPECT_STREQ(CFStringGetCStringPtr(constant, kCFStringEncodingUTF8), "ORVENA");
  EXPECT_EQ(CFGetTypeID(constant), CFStringGetTypeID());
}

TEST(CFStringTest, CopySharesTheObject) {
  CFStringRef s = CFStringCreateWithCString(nullptr, "x", kCFStringEncodingUTF8);
  CFStringRef copy = CFStringCreateCopy(nullptr, s);
  EXPECT_EQ(copy, s);
  EXPECT_EQ(CFGetRetainCount(s), 2);
  CFRelease(copy);
  EXPECT_EQ(CFGetRetainCount(s), 1);
  CFRelease(s);
}

TEST(CFStringTest, ReferencesDroppedOnManyThreadsFreeOnce) {
  CFStringRef s = CFStringCreateWithCString(nullptr, "shared", kCFStringEncodingUTF8);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 1000;
  // All 4000 retains come before the first thread starts, raising the count to 4001. The threads'
  // 4 * 1000 releases therefore leave one reference, which the final CFRelease drops.
  for (int i = 0; i < kThreads * kPerThread; ++i) CFRetain(s);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([s] {
      for (int i = 0; i < kPerThread; ++i) CFRelease(s);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(CFGetRetainCount(s), 1);
  CFRelease(s);
}

}  // namespace
