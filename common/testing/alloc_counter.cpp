#include "common/testing/alloc_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "common/realtime.h"

namespace orvena::testing {
namespace {
std::atomic<std::uint64_t> g_realtime_allocations{0};

// ORVENA_ABORT_ON_RT_ALLOC=1 turns a counted allocation into an abort, so a
// debugger shows where it happened.
const bool g_abort_on_realtime_allocation = std::getenv("ORVENA_ABORT_ON_RT_ALLOC") != nullptr;

void* counted_alloc(std::size_t size, std::size_t alignment) {
  if (in_realtime_scope()) {
    g_realtime_allocations.fetch_add(1, std::memory_order_relaxed);
    if (g_abort_on_realtime_allocation) std::abort();
  }
  if (size == 0) size = 1;
  void* p = alignment > alignof(std::max_align_t) ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                                                   : std::malloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

std::uint64_t realtime_allocation_count() { return g_realtime_allocations.load(std::memory_order_relaxed); }

}  // namespace orvena::testing

void* operator new(std::size_t size) { return orvena::testing::counted_alloc(size, 0); }
void* operator new[](std::size_t size) { return orvena::testing::counted_alloc(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) {
  return orvena::testing::counted_alloc(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return orvena::testing::counted_alloc(size, static_cast<std::size_t>(a));
}
// The nothrow forms too: a sanitizer's own would otherwise allocate what ours
// free (std::stable_sort's buffer, for one).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return orvena::testing::counted_alloc(size, 0);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return orvena::testing::counted_alloc(size, static_cast<std::size_t>(a));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t& tag) noexcept {
  return operator new(size, a, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
