// CoreFoundation stand-in: the scalar types shared with the audio stand-in and
// the reference counting of every object (strings and UUIDs).
//
// Objects follow the platform's ownership rule: a function whose name contains
// Create or Copy hands out a reference the caller must CFRelease; a Get
// function does not. Constant objects (CFSTR literals, constant UUIDs) live
// for the life of the process and ignore CFRetain/CFRelease.
//
//   CFStringRef name = CFStringCreateWithCString(kCFAllocatorDefault, "Mic", kCFStringEncodingUTF8);
//   ...
//   CFRelease(name);
//
// Reference counts are atomic: an object may be released on any thread.
#pragma once

#include <cstdint>

using UInt8 = std::uint8_t;
using SInt8 = std::int8_t;
using UInt16 = std::uint16_t;
using SInt16 = std::int16_t;
using UInt32 = std::uint32_t;
using SInt32 = std::int32_t;
using UInt64 = std::uint64_t;
using SInt64 = std::int64_t;
using Float32 = float;
using Float64 = double;
// The platform's boolean: one byte, 0 or 1.
using Boolean = unsigned char;
using UniChar = UInt16;
// Status codes: 0 for success, otherwise a negative number or a four-char code.
using OSStatus = SInt32;
using FourCharCode = UInt32;
using OSType = FourCharCode;

using CFIndex = long;
using CFTypeID = unsigned long;

using CFTypeRef = const void*;
using CFAllocatorRef = const struct CFAllocatorObject*;

// The one allocator: the process heap. Allocator arguments are accepted for
// source compatibility and otherwise ignored.
inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;

inline constexpr OSStatus noErr = 0;

extern "C" {

// Adds a reference; returns `object`. `object` must not be null.
CFTypeRef CFRetain(CFTypeRef object);
// Drops a reference and frees the object with the last one. `object` must not be null.
void CFRelease(CFTypeRef object);
// True when both objects are of the same type and hold the same value.
Boolean CFEqual(CFTypeRef a, CFTypeRef b);
// The current count; constant objects report a very large count, as the platform does.
CFIndex CFGetRetainCount(CFTypeRef object);
CFTypeID CFGetTypeID(CFTypeRef object);

}  // extern "C"
