// CoreFoundation stand-in: UUID objects, as the plug-in factory convention
// uses them (type and interface identifiers compared with CFEqual).
//
//   CFUUIDRef type = CFUUIDGetConstantUUIDWithBytes(nullptr, 0x44, 0x3A, ... 16 bytes);  // never released
//   CFUUIDRef asked = CFUUIDCreateFromUUIDBytes(nullptr, bytes);                         // caller releases
//   bool match = CFEqual(type, asked);
//   CFRelease(asked);
#pragma once

#include "platform/corefoundation/cf_base.h"
#include "platform/corefoundation/cf_string.h"

// The 16 bytes of a UUID in text order (the first byte is the first two hex digits).
struct CFUUIDBytes {
  UInt8 byte0, byte1, byte2, byte3, byte4, byte5, byte6, byte7;
  UInt8 byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15;
};

using CFUUIDRef = const struct CFUUIDObject*;

extern "C" {

CFTypeID CFUUIDGetTypeID();

// The constant UUID with these bytes: the same object for the same bytes,
// never freed, unaffected by CFRetain/CFRelease.
CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef allocator, UInt8 byte0, UInt8 byte1, UInt8 byte2, UInt8 byte3,
                                         UInt8 byte4, UInt8 byte5, UInt8 byte6, UInt8 byte7, UInt8 byte8, UInt8 byte9,
                                         UInt8 byte10, UInt8 byte11, UInt8 byte12, UInt8 byte13, UInt8 byte14,
                                         UInt8 byte15);
// A new UUID object (the caller releases it).
CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef allocator, CFUUIDBytes bytes);
// A new UUID from text "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (hex digits in
// either case), or null when the text has another form.
CFUUIDRef CFUUIDCreateFromString(CFAllocatorRef allocator, CFStringRef text);
// The text form with upper-case hex digits (the caller releases it).
CFStringRef CFUUIDCreateString(CFAllocatorRef allocator, CFUUIDRef uuid);
CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid);

}  // extern "C"
