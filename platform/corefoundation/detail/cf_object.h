// The object header every CoreFoundation stand-in object starts with, and the
// layouts of the concrete objects. Private to the corefoundation library.
#pragma once

#include <atomic>
#include <cstddef>

#include "platform/corefoundation/cf_base.h"
#include "platform/corefoundation/cf_uuid.h"

namespace orvena::cf {

enum TypeId : CFTypeID {
  kStringTypeId = 7,
  kUuidTypeId = 8,
};

struct ObjectHeader {
  CFTypeID type_id;
  // Constant objects are never freed and ignore retain and release.
  bool immortal;
  std::atomic<CFIndex> retain_count;
};

const ObjectHeader* header_of(CFTypeRef object);

}  // namespace orvena::cf

// One heap block per owned string: the object, then its UTF-8 bytes and a
// terminating zero. Constant strings point at the literal instead.
struct CFStringObject {
  orvena::cf::ObjectHeader header;
  const char* utf8;        // zero-terminated
  std::size_t utf8_size;   // bytes, without the terminator
  CFIndex utf16_length;    // the platform's length unit
  // Strings built from UTF-8 expose their bytes directly; strings built from
  // UTF-16 do not, so callers must take the copying path for them.
  bool exposes_utf8_pointer;
  // False for UTF-16 text with an unpaired surrogate: no UTF-8 form exists.
  // `utf8` then holds the text with U+FFFD in place of each such unit.
  bool convertible_to_utf8;
};

struct CFUUIDObject {
  orvena::cf::ObjectHeader header;
  CFUUIDBytes bytes;
};
