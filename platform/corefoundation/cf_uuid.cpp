/*
 * Creates UUID objects and converts them to and from text. Constant UUIDs go through a
 * mutex-guarded table that hands back the same object for the same bytes, while the other creation
 * calls build a fresh counted object each time. Text is parsed into 16 bytes before an object is
 * made, and both text directions share one table of dash positions.
 */
#include "platform/corefoundation/cf_uuid.h"

#include <array>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/corefoundation/detail/cf_object.h"

namespace orvena::cf {
namespace {

// Needs a non-null UUID; the type check disappears when NDEBUG is defined.
const CFUUIDObject* uuid_object(CFUUIDRef uuid) {
  assert(header_of(uuid)->type_id == kUuidTypeId && "not a CFUUID");
  return uuid;
}

// The count of 1 is the caller's reference. The block comes from std::malloc, so it must go back
// through std::free, not delete. Null when memory runs out.
CFUUIDRef make_uuid(const CFUUIDBytes& bytes, bool immortal) {
  void* block = std::malloc(sizeof(CFUUIDObject));
  if (block == nullptr) return nullptr;
  return new (block) CFUUIDObject{
      .header = {.type_id = kUuidTypeId, .immortal = immortal, .retain_count = 1},
      .bytes = bytes,
  };
}

// Constant UUIDs are interned so that equal bytes give the same object.
// Looked up only by plug-in factories and hosts, never on real-time threads.
class ConstantUuids {
 public:
  CFUUIDRef get(const CFUUIDBytes& bytes) {
    // Held across both search and insertion, so two threads asking for the same new bytes cannot
    // each add an object. A failed allocation is not stored, and a later call tries again.
    std::lock_guard lock(mutex_);
    for (CFUUIDRef known : uuids_) {
      if (std::memcmp(&known->bytes, &bytes, sizeof bytes) == 0) return known;
    }
    CFUUIDRef made = make_uuid(bytes, true);
    if (made != nullptr) uuids_.push_back(made);
    return made;
  }

 private:
  std::mutex mutex_;
  std::vector<CFUUIDRef> uuids_;
};

ConstantUuids& constant_uuids() {
  // Never destroyed: constant UUIDs must outlive every static that holds one.
  static auto* table = new ConstantUuids;
  return *table;
}

std::optional<UInt8> hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<UInt8>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<UInt8>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<UInt8>(c - 'A' + 10);
  return std::nullopt;
}

// Byte offsets after which the text form has a dash.
constexpr std::array<int, 4> kDashAfterByte = {3, 5, 7, 9};

// The length check (32 digits and 4 dashes) keeps every index below in range. After byte 3, pos is
// 8, where a dash must stand; the others are due at 13, 18 and 23. A pair such as "3A" gives 3 <<
// 4 | 10, which is 0x3A.
std::optional<CFUUIDBytes> parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::array<UInt8, 16> out{};
  std::size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    const auto high = hex_value(text[pos]);
    const auto low = hex_value(text[pos + 1]);
    if (!high || !low) return std::nullopt;
    out[static_cast<std::size_t>(i)] = static_cast<UInt8>(*high << 4 | *low);
    pos += 2;
    for (int dash : kDashAfterByte) {
      if (i == dash) {
        if (text[pos] != '-') return std::nullopt;
        ++pos;
      }
    }
  }
  CFUUIDBytes bytes;
  std::memcpy(&bytes, out.data(), sizeof bytes);
  return bytes;
}

}  // namespace
}  // namespace orvena::cf

using namespace orvena::cf;

CFTypeID CFUUIDGetTypeID() { return kUuidTypeId; }

CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef, UInt8 byte0, UInt8 byte1, UInt8 byte2, UInt8 byte3,
                                         UInt8 byte4, UInt8 byte5, UInt8 byte6, UInt8 byte7, UInt8 byte8, UInt8 byte9,
                                         UInt8 byte10, UInt8 byte11, UInt8 byte12, UInt8 byte13, UInt8 byte14,
                                         UInt8 byte15) {
  return constant_uuids().get(CFUUIDBytes{byte0, byte1, byte2, byte3, byte4, byte5, byte6, byte7, byte8, byte9,
                                          byte10, byte11, byte12, byte13, byte14, byte15});
}

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef, CFUUIDBytes bytes) { return make_uuid(bytes, false); }

CFUUIDRef CFUUIDCreateFromString(CFAllocatorRef, CFStringRef text) {
  if (text == nullptr) return nullptr;
  // Room for 39 bytes and the zero: text of 37 to 39 bytes is copied and then refused by parse,
  // while longer text already fails to copy. Copying also serves strings that expose no UTF-8
  // pointer.
  char buffer[40] = {};
  if (!CFStringGetCString(text, buffer, sizeof buffer, kCFStringEncodingUTF8)) return nullptr;
  const auto bytes = parse(buffer);
  return bytes ? make_uuid(*bytes, false) : nullptr;
}

CFStringRef CFUUIDCreateString(CFAllocatorRef allocator, CFUUIDRef uuid) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  UInt8 raw[16];
  std::memcpy(raw, &uuid_object(uuid)->bytes, sizeof raw);
  // 36 characters and a zero that the initialiser has already put in place.
  char text[37] = {};
  std::size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    text[pos++] = kDigits[raw[i] >> 4];
    text[pos++] = kDigits[raw[i] & 0x0F];
    for (int dash : kDashAfterByte) {
      if (i == dash) text[pos++] = '-';
    }
  }
  return CFStringCreateWithCString(allocator, text, kCFStringEncodingUTF8);
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) { return uuid_object(uuid)->bytes; }
