/*
 * Stores every string as UTF-8 alongside its length in UTF-16 units, the unit in which the API
 * reports lengths. Byte input is validated and counted before anything is allocated, while UTF-16
 * input is transcoded and keeps its given length. Both paths end in make_string, whose single
 * block CFRelease can free in one go; constant strings instead point at their literal. Two flags
 * recorded at creation later decide whether the text may be exposed by pointer or copied out.
 */
#include "platform/corefoundation/cf_string.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "platform/corefoundation/detail/cf_object.h"

namespace orvena::cf {
namespace {

// Validates UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF)
// and counts the UTF-16 units the text needs. -1 when invalid.
CFIndex utf16_length_of_utf8(std::string_view text) {
  CFIndex units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    char32_t code = 0;
    // Smallest code point that justifies the sequence length. The bytes C0 80 decode to 0, below
    // 0x80, and are rejected as overlong.
    char32_t minimum = 0;
    if (lead < 0x80) {
      code = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, code = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, code = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, code = lead & 0x07, minimum = 0x10000;
    } else {
      // Reached by a stray continuation byte (0x80 to 0xBF) or a lead of 0xF8 and above.
      return -1;
    }
    // i + extra is the index of the last byte needed, so this check keeps the loop below in
    // bounds.
    if (i + extra >= text.size()) return -1;  // truncated sequence
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return -1;
      // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 0xE9.
      code = (code << 6) | (next & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return -1;
    // Code points above U+FFFF take a surrogate pair in UTF-16.
    units += code >= 0x10000 ? 2 : 1;
    i += extra + 1;
  }
  return units;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool supported(CFStringEncoding encoding) {
  return encoding == kCFStringEncodingUTF8 || encoding == kCFStringEncodingASCII;
}

// One heap block: the object followed by the text and its terminator.
CFStringRef make_string(std::string_view utf8, CFIndex utf16_length, bool exposes_pointer, bool convertible) {
  // Must be malloc, because CFRelease ends with std::free. The text shares the block, so no
  // separate release is needed.
  void* block = std::malloc(sizeof(CFStringObject) + utf8.size() + 1);
  if (block == nullptr) return nullptr;
  char* bytes = static_cast<char*>(block) + sizeof(CFStringObject);
  std::memcpy(bytes, utf8.data(), utf8.size());
  bytes[utf8.size()] = '\0';
  return new (block) CFStringObject{
      .header = {.type_id = kStringTypeId, .immortal = false, .retain_count = 1},
      .utf8 = bytes,
      .utf8_size = utf8.size(),
      .utf16_length = utf16_length,
      .exposes_utf8_pointer = exposes_pointer,
      .convertible_to_utf8 = convertible,
  };
}

CFStringRef create_from_bytes(std::string_view bytes, CFStringEncoding encoding) {
  if (!supported(encoding)) return nullptr;
  // ASCII is a subset of UTF-8, so once this check passes both encodings share the same validation
  // and storage.
  if (encoding == kCFStringEncodingASCII && !is_ascii(bytes)) return nullptr;
  const CFIndex units = utf16_length_of_utf8(bytes);
  if (units < 0) return nullptr;
  return make_string(bytes, units, true, true);
}

}  // namespace

CFStringRef make_constant_string(const char* literal) noexcept {
  const std::string_view text(literal);
  const CFIndex units = utf16_length_of_utf8(text);
  assert(units >= 0 && "CFSTR literal is not UTF-8");
  // The text is not copied, so the literal must outlive the object. Marking it immortal keeps
  // CFRelease from freeing it; a failed allocation yields null.
  return new (std::nothrow) CFStringObject{
      .header = {.type_id = kStringTypeId, .immortal = true, .retain_count = 1},
      .utf8 = literal,
      .utf8_size = text.size(),
      .utf16_length = units,
      .exposes_utf8_pointer = true,
      .convertible_to_utf8 = true,
  };
}

}  // namespace orvena::cf

using namespace orvena::cf;

namespace {
const CFStringObject* string_object(CFStringRef string) {
  assert(header_of(string)->type_id == kStringTypeId && "not a CFString");
  return string;
}
}  // namespace

CFTypeID CFStringGetTypeID() { return kStringTypeId; }

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding encoding) {
  if (text == nullptr) return nullptr;
  return create_from_bytes(std::string_view(text), encoding);
}

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex length, CFStringEncoding encoding,
                                    Boolean) {
  // A null pointer is accepted only with length 0, which yields an empty string.
  if (length < 0 || (bytes == nullptr && length > 0)) return nullptr;
  return create_from_bytes(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)),
                           encoding);
}

CFStringRef CFStringCreateWithCharacters(CFAllocatorRef, const UniChar* characters, CFIndex length) {
  if (length < 0 || (characters == nullptr && length > 0)) return nullptr;
  std::string utf8;
  bool convertible = true;
  for (CFIndex i = 0; i < length; ++i) {
    const char32_t unit = characters[i];
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    // The i + 1 test keeps the lookahead in bounds when a high surrogate comes last.
    if (high && i + 1 < length && characters[i + 1] >= 0xDC00 && characters[i + 1] <= 0xDFFF) {
      // Rebuilds the code point from ten bits of each half: D83D DE00 gives 0x10000 + 0xF400 +
      // 0x200 = 0x1F600. The extra increment then skips the low half.
      orvena::append_utf8(static_cast<long>(0x10000 + ((unit - 0xD800) << 10) + (characters[i + 1] - 0xDC00)), utf8);
      ++i;
    } else if (high || low) {
      // A lone surrogate has no UTF-8 form, so U+FFFD is stored in its place. Clearing the flag
      // makes CFStringGetCString refuse the string rather than return altered text.
      orvena::append_utf8(static_cast<long>(0xFFFD), utf8);
      convertible = false;
    } else {
      orvena::append_utf8(static_cast<long>(unit), utf8);
    }
  }
  // The input length already counts UTF-16 units, so it is kept as is. With the pointer not
  // exposed, CFStringGetCStringPtr returns null and callers have to copy through
  // CFStringGetCString.
  return make_string(utf8, length, false, convertible);
}

CFStringRef CFStringCreateCopy(CFAllocatorRef, CFStringRef string) {
  // Shares the object instead of duplicating it; the added reference still needs its own
  // CFRelease.
  return static_cast<CFStringRef>(CFRetain(string_object(string)));
}

CFIndex CFStringGetLength(CFStringRef string) { return string_object(string)->utf16_length; }

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
  // Neither result includes the terminator, so a buffer for CFStringGetCString needs one byte
  // more.
  if (encoding == kCFStringEncodingASCII) return length;
  // A UTF-16 unit never needs more than 3 UTF-8 bytes (a surrogate pair: 4 bytes for 2 units).
  return length * 3;
}

const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding) {
  const CFStringObject* object = string_object(string);
  if (!object->exposes_utf8_pointer) return nullptr;
  if (encoding == kCFStringEncodingUTF8) return object->utf8;
  // Equal byte and unit counts prove the text is ASCII without a scan, since any other character
  // takes more bytes than units: U+00E9 is 2 bytes but 1 unit.
  if (encoding == kCFStringEncodingASCII && static_cast<CFIndex>(object->utf8_size) == object->utf16_length) {
    return object->utf8;
  }
  return nullptr;
}

Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex buffer_size, CFStringEncoding encoding) {
  const CFStringObject* object = string_object(string);
  if (buffer == nullptr || buffer_size <= 0 || !supported(encoding) || !object->convertible_to_utf8) return false;
  if (encoding == kCFStringEncodingASCII && !is_ascii({object->utf8, object->utf8_size})) return false;
  // The terminator must fit too: "Mic" needs 4 bytes. A short buffer is left untouched rather than
  // filled with truncated text.
  if (static_cast<std::size_t>(buffer_size) < object->utf8_size + 1) return false;
  std::memcpy(buffer, object->utf8, object->utf8_size + 1);
  return true;
}

CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFStringCompareFlags options) {
  assert(options == 0 && "only ordinal comparison is available");
  (void)options;
  // UTF-8 byte order is Unicode scalar order.
  const int order = std::string_view(string_object(a)->utf8, string_object(a)->utf8_size)
                        .compare(std::string_view(string_object(b)->utf8, string_object(b)->utf8_size));
  if (order < 0) return kCFCompareLessThan;
  return order > 0 ? kCFCompareGreaterThan : kCFCompareEqualTo;
}
