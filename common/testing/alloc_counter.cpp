/*
 * Replaces the global operator new and delete and, outside ThreadSanitizer builds, puts wrappers
 * in front of three pthread lock functions. Each allocation or wrapped lock call first asks
 * in_realtime_scope(); inside a scope it adds to an atomic counter and, when the environment
 * variable is set, aborts. The real work then goes to malloc, aligned_alloc or the next definition
 * of the lock function. The counters only grow, so callers compare a reading from before with one
 * from after.
 */
#include "common/testing/alloc_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <dlfcn.h>
#include <new>
#include <pthread.h>

#include "common/realtime.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Clang announces ThreadSanitizer through __has_feature, GCC through __SANITIZE_THREAD__, so both
// are tested. The conditions are nested because a preprocessor without __has_feature could not
// parse the inner one.
#define ORVENA_NO_LOCK_COUNT 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define ORVENA_NO_LOCK_COUNT 1
#endif

namespace orvena::testing {
namespace {
// Constant-initialised, so allocations made by other static initialisers already find a valid
// counter. Relaxed order is enough because no other data is published through it.
std::atomic<std::uint64_t> g_realtime_allocations{0};
std::atomic<std::uint64_t> g_realtime_locks{0};

// ORVENA_ABORT_ON_RT_ALLOC=1 turns a counted allocation or lock into an
// abort, so a debugger shows where it happened.
const bool g_abort_on_realtime_allocation = std::getenv("ORVENA_ABORT_ON_RT_ALLOC") != nullptr;

// Shared by the operator new forms; an alignment of 0 means the default one. The count comes
// before the allocation, so a failed attempt is counted too.
void* counted_alloc(std::size_t size, std::size_t alignment) {
  if (in_realtime_scope()) {
    g_realtime_allocations.fetch_add(1, std::memory_order_relaxed);
    if (g_abort_on_realtime_allocation) std::abort();
  }
  // malloc(0) may return null, which would be taken for a failure below, while operator new must
  // give a non-null pointer even for zero bytes.
  if (size == 0) size = 1;
  // aligned_alloc gets a size rounded up to a multiple of the alignment: 100 bytes at 64 become
  // 128. Memory from either branch can go to std::free, which the delete forms rely on.
  void* p = alignment > alignof(std::max_align_t) ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                                                   : std::malloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

std::uint64_t realtime_allocation_count() { return g_realtime_allocations.load(std::memory_order_relaxed); }
std::uint64_t realtime_lock_count() { return g_realtime_locks.load(std::memory_order_relaxed); }

bool realtime_locks_counted() {
#if defined(ORVENA_NO_LOCK_COUNT)
  return false;
#else
  return true;
#endif
}

namespace {
// Called before the lock is taken, so a lock that turns out to be free counts as well.
void count_lock() noexcept {
  if (in_realtime_scope()) {
    g_realtime_locks.fetch_add(1, std::memory_order_relaxed);
    if (g_abort_on_realtime_allocation) std::abort();
  }
}
}  // namespace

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
  // This form is noexcept, so a bad_alloc that escaped would end the program; it becomes the null
  // pointer callers test for.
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
// The sized, aligned and nothrow forms all end in the same free, as it needs neither size nor
// alignment. Keep them in step with the new forms: a block must go back to the allocator it came
// from.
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

#if !defined(ORVENA_NO_LOCK_COUNT)
// Each wrapper counts, then calls the C library's own function, looked up
// once with dlsym (an atomic rather than a function-local static: the guard
// of a static may itself lock). std::mutex, std::shared_mutex and
// std::condition_variable all wait through these.
namespace {
// RTLD_NEXT finds the definition after this one in the search order; calling the function by name
// would re-enter the wrapper. Two threads may both see null and look it up, but they store the
// same address.
template <class Function>
Function next_definition(std::atomic<Function>& cell, const char* name) noexcept {
  Function function = cell.load(std::memory_order_acquire);
  if (function == nullptr) {
    function = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
    cell.store(function, std::memory_order_release);
  }
  return function;
}
using MutexLock = int (*)(pthread_mutex_t*);
using RwLock = int (*)(pthread_rwlock_t*);
// Null from constant initialisation, so a lock taken before this file's dynamic initialisers run
// still works.
std::atomic<MutexLock> g_mutex_lock{nullptr};
std::atomic<RwLock> g_rdlock{nullptr};
std::atomic<RwLock> g_wrlock{nullptr};
}  // namespace

extern "C" {
// Has the C library's name and C linkage, so calls from the test binary bind here first.
int pthread_mutex_lock(pthread_mutex_t* mutex) noexcept {
  orvena::testing::count_lock();
  return next_definition(g_mutex_lock, "pthread_mutex_lock")(mutex);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* lock) noexcept {
  orvena::testing::count_lock();
  return next_definition(g_rdlock, "pthread_rwlock_rdlock")(lock);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* lock) noexcept {
  orvena::testing::count_lock();
  return next_definition(g_wrlock, "pthread_rwlock_wrlock")(lock);
}
}
#endif
