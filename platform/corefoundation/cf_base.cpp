/*
 * Implements the operations shared by every object type, working through the header at the start
 * of each object. Each entry point goes through header_of, which checks the pointer and type id by
 * assertion, so those checks vanish in builds without assertions. The header's immortal flag takes
 * constant objects out of counting, and its type id selects how values are compared.
 */
#include "platform/corefoundation/cf_base.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/corefoundation/cf_string.h"
#include "platform/corefoundation/detail/cf_object.h"

namespace orvena::cf {

const ObjectHeader* header_of(CFTypeRef object) {
  assert(object != nullptr && "CoreFoundation object is null");
  const auto* header = static_cast<const ObjectHeader*>(object);
  assert((header->type_id == kStringTypeId || header->type_id == kUuidTypeId) && "not a CoreFoundation object");
  return header;
}

namespace {

ObjectHeader* mutable_header(CFTypeRef object) {
  // Reference counting mutates objects the API hands out as const, as the platform's does.
  return const_cast<ObjectHeader*>(header_of(object));
}

bool strings_equal(const CFStringObject* a, const CFStringObject* b) {
  // The flag keeps a string holding a replacement for a lone surrogate distinct from one that
  // really contains U+FFFD. Comparing sizes first keeps memcmp inside both texts.
  return a->convertible_to_utf8 == b->convertible_to_utf8 && a->utf8_size == b->utf8_size &&
         std::memcmp(a->utf8, b->utf8, a->utf8_size) == 0;
}

}  // namespace
}  // namespace orvena::cf

using namespace orvena::cf;

CFTypeRef CFRetain(CFTypeRef object) {
  ObjectHeader* header = mutable_header(object);
  // Relaxed order is enough, since the caller already holds a reference that keeps the object
  // alive.
  if (!header->immortal) header->retain_count.fetch_add(1, std::memory_order_relaxed);
  return object;
}

void CFRelease(CFTypeRef object) {
  ObjectHeader* header = mutable_header(object);
  // Constant strings come from new and point at literal text, so they must never reach the free
  // below.
  if (header->immortal) return;
  // acq_rel: the thread that frees must see every other thread's writes to the object.
  const CFIndex before = header->retain_count.fetch_sub(1, std::memory_order_acq_rel);
  assert(before > 0 && "CFRelease of a freed object");
  // fetch_sub returns the count before the drop: 2 means another owner remains, 1 means this was
  // the last reference.
  if (before == 1) {
    // Every object is one heap block with trivially destructible contents.
    header->~ObjectHeader();
    std::free(header);
  }
}

Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
  // Also makes two nulls equal; a single null goes on to the assertion in header_of.
  if (a == b) return true;
  const ObjectHeader* first = header_of(a);
  const ObjectHeader* second = header_of(b);
  if (first->type_id != second->type_id) return false;
  switch (first->type_id) {
    case kStringTypeId:
      return strings_equal(static_cast<const CFStringObject*>(a), static_cast<const CFStringObject*>(b));
    case kUuidTypeId:
      return std::memcmp(&static_cast<const CFUUIDObject*>(a)->bytes, &static_cast<const CFUUIDObject*>(b)->bytes,
                         sizeof(CFUUIDBytes)) == 0;
  }
  return false;
}

CFIndex CFGetRetainCount(CFTypeRef object) {
  const ObjectHeader* header = header_of(object);
  // The stored count of a constant object never moves, so it would say nothing about its lifetime.
  if (header->immortal) return std::numeric_limits<CFIndex>::max();
  // A snapshot only: another thread may change the count before the caller looks at it.
  return header->retain_count.load(std::memory_order_relaxed);
}

CFTypeID CFGetTypeID(CFTypeRef object) { return header_of(object)->type_id; }
