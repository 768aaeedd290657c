// CoreFoundation stand-in: immutable Unicode strings.
//
// Two read paths exist, as on the platform: CFStringGetCStringPtr gives the
// UTF-8 bytes without copying when the string happens to store them (strings
// made from UTF-8 or ASCII text, CFSTR literals) and null otherwise (strings
// made from UTF-16 characters); CFStringGetCString always copies into the
// caller's buffer and fails when the text and its terminating zero do not fit.
//
//   CFStringRef s = CFSTR("ORVENA Output");          // constant, never released
//   if (const char* p = CFStringGetCStringPtr(s, kCFStringEncodingUTF8)) use(p);
//   char buffer[256] = {};
//   if (CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8)) use(buffer);
#pragma once

#include "platform/corefoundation/cf_base.h"

using CFStringRef = const struct CFStringObject*;
using CFStringEncoding = UInt32;
using CFOptionFlags = unsigned long;
using CFStringCompareFlags = CFOptionFlags;

inline constexpr CFStringEncoding kCFStringEncodingASCII = 0x0600;
inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;

using CFComparisonResult = CFIndex;
inline constexpr CFComparisonResult kCFCompareLessThan = -1;
inline constexpr CFComparisonResult kCFCompareEqualTo = 0;
inline constexpr CFComparisonResult kCFCompareGreaterThan = 1;

extern "C" {

CFTypeID CFStringGetTypeID();

// A new string from zero-terminated text in `encoding` (UTF-8 or ASCII).
// Null when the bytes are not valid in that encoding.
CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* text, CFStringEncoding encoding);
// As CFStringCreateWithCString, for `length` bytes that need no terminator.
CFStringRef CFStringCreateWithBytes(CFAllocatorRef allocator, const UInt8* bytes, CFIndex length,
                                    CFStringEncoding encoding, Boolean is_external_representation);
// A new string from UTF-16 code units. Such a string exposes no UTF-8
// pointer. Unpaired surrogates are kept, so that text has no UTF-8 form and
// CFStringGetCString fails for it, as on the platform.
CFStringRef CFStringCreateWithCharacters(CFAllocatorRef allocator, const UniChar* characters, CFIndex length);
// Strings are immutable, so a copy is the same object with one more reference.
CFStringRef CFStringCreateCopy(CFAllocatorRef allocator, CFStringRef string);

// Length in UTF-16 code units.
CFIndex CFStringGetLength(CFStringRef string);
// The most bytes `length` UTF-16 units can take in `encoding`, without the terminator.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
// The stored text without copying, or null (see the file comment).
const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding);
// Copies the text and a terminating zero into `buffer` of `buffer_size`
// bytes. False, with `buffer` unspecified, when it does not fit or cannot be
// represented in `encoding`.
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex buffer_size, CFStringEncoding encoding);
// Ordinal comparison by Unicode scalar value. Only the option 0 (no options) exists here.
CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFStringCompareFlags options);

}  // extern "C"

namespace orvena::cf {
// The immortal string behind one CFSTR literal; `literal` must be UTF-8 text
// of static storage duration.
CFStringRef make_constant_string(const char* literal) noexcept;
}  // namespace orvena::cf

// A constant string for a literal: built once per place of use, never freed,
// unaffected by CFRetain/CFRelease. Only the first evaluation allocates.
#define CFSTR(literal)                                                                    \
  ([]() noexcept -> CFStringRef {                                                         \
    static const CFStringRef constant_string = ::orvena::cf::make_constant_string(literal); \
    return constant_string;                                                               \
  }())
