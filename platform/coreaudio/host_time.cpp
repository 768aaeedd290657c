/*
 * Implements the mach clock functions on one process-wide clock that either follows
 * CLOCK_MONOTONIC or stands still until advance() moves it. In stepped mode a thread takes part by
 * publishing its next due time in a TimedParty or by registering a condition variable in waiters_.
 * advance() moves time to the earliest due time, wakes sleepers through epoch_ and waiters through
 * their condition variables, then blocks in settle() until the parties report, through progress_,
 * due times that lie in the future. registry_mutex_ guards both lists and comes before a waiter's
 * mutex in the lock order.
 */
#include "platform/coreaudio/host_time.h"

#include <time.h>

#include <algorithm>
#include <cassert>
#include <cstdint>

namespace orvena::coreaudio {
namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
// Real-time sleepers look at their stop flag at least this often.
constexpr std::uint64_t kLongestSleepNs = 5'000'000;

std::uint64_t monotonic_ns() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * kNanosPerSecond + static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace

HostClock& HostClock::instance() {
  // Never destroyed, like the HAL: its notification and I/O threads still
  // wait on this clock while the program's statics are torn down at exit.
  static HostClock* clock = new HostClock();
  return *clock;
}

void HostClock::use_real_time() { stepped_.store(false, std::memory_order_release); }

void HostClock::use_stepped(std::chrono::nanoseconds start) {
  // The start time is stored before the mode flag, so a thread that sees stepped mode in
  // is_stepped() also sees this time and not an older one.
  stepped_now_ns_.store(static_cast<std::uint64_t>(start.count()), std::memory_order_release);
  stepped_.store(true, std::memory_order_release);
}

std::uint64_t HostClock::now_ns() const noexcept {
  if (is_stepped()) return stepped_now_ns_.load(std::memory_order_acquire);
  return monotonic_ns();
}

std::uint64_t HostClock::ns_to_host_ticks(std::uint64_t ns) const noexcept {
  const auto numer = numer_.load(std::memory_order_relaxed);
  const auto denom = denom_.load(std::memory_order_relaxed);
  // The product is formed in 128 bits because ns times denom can pass 64 bits. Division rounds
  // down: with a timebase of 125/3, 1,000 ns become 3,000 / 125 = 24 ticks, and 1,001 ns give 24
  // as well, so a round trip can lose a little.
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(ns) * denom / numer);
}

std::uint64_t HostClock::host_ticks_to_ns(std::uint64_t ticks) const noexcept {
  const auto numer = numer_.load(std::memory_order_relaxed);
  const auto denom = denom_.load(std::memory_order_relaxed);
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(ticks) * numer / denom);
}

void HostClock::set_timebase(std::uint32_t numer, std::uint32_t denom) {
  // Each of the two is a divisor in one of the conversions, so neither may be zero.
  assert(numer > 0 && denom > 0);
  numer_.store(numer, std::memory_order_relaxed);
  denom_.store(denom, std::memory_order_relaxed);
}

void HostClock::fail_timebase_info(kern_return_t status) { timebase_failure_.store(status, std::memory_order_relaxed); }

kern_return_t HostClock::timebase(struct mach_timebase_info* info) const noexcept {
  const kern_return_t failure = timebase_failure_.load(std::memory_order_relaxed);
  // On failure the caller's struct is left untouched.
  if (failure != KERN_SUCCESS) return failure;
  info->numer = numer_.load(std::memory_order_relaxed);
  info->denom = denom_.load(std::memory_order_relaxed);
  return KERN_SUCCESS;
}

bool HostClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::uint64_t deadline_ns,
                           const std::function<bool()>& ready, bool party) {
  if (!is_stepped()) {
    // Deadlines this large, kNothingDue among them, do not fit the signed nanosecond count used
    // below. They mean no timeout, so this path returns only once ready() holds.
    if (deadline_ns >= static_cast<std::uint64_t>(INT64_MAX)) {
      cv.wait(lock, ready);
      return true;
    }
    const std::chrono::steady_clock::time_point deadline{std::chrono::nanoseconds(deadline_ns)};
    while (!ready()) {
      // steady_clock is the monotonic clock, the real-time host clock.
      if (cv.wait_until(lock, deadline) == std::cv_status::timeout) return ready();
    }
    return true;
  }
  // advance() takes the registry and then each waiter's mutex, so the
  // registration happens without the caller's mutex held.
  lock.unlock();
  {
    std::lock_guard registry(registry_mutex_);
    waiters_.push_back({lock.mutex(), &cv, party});
  }
  waiters_changed_.notify_all();
  // Time may have moved between the registration and this relock. The loop tests ready() and the
  // time before its first wait, so such a move is not missed.
  lock.lock();
  while (!ready() && now_ns() < deadline_ns) cv.wait(lock);
  // The result is taken while the caller's mutex is still held. The mutex is then dropped to keep
  // the lock order while the registration is removed, and retaken because the caller expects to
  // hold it on return.
  const bool result = ready();
  lock.unlock();
  {
    std::lock_guard registry(registry_mutex_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.cv == &cv; });
    waiters_.erase(it);
  }
  waiters_changed_.notify_all();
  lock.lock();
  return result;
}

void HostClock::wait_for_waiters(std::size_t count) {
  std::unique_lock registry(registry_mutex_);
  waiters_changed_.wait(registry, [&] {
    return static_cast<std::size_t>(std::count_if(waiters_.begin(), waiters_.end(),
                                                  [](const Waiter& w) { return !w.party; })) >= count;
  });
}

void HostClock::add_party(TimedParty& party) {
  std::lock_guard registry(registry_mutex_);
  parties_.push_back(&party);
}

void HostClock::remove_party(TimedParty& party) {
  {
    std::lock_guard registry(registry_mutex_);
    std::erase(parties_, &party);
  }
  // settle() may be blocked on the party just removed. The signal comes after the erase, so its
  // new check no longer finds that party.
  party_changed();
}

void HostClock::party_changed() noexcept {
  // Pairs with the acquire load in advance(): the new due time is visible.
  progress_.fetch_add(1, std::memory_order_acq_rel);
  progress_.notify_all();
}

bool HostClock::sleep_until_rt(TimedParty& party, std::uint64_t deadline_ns, const std::atomic<bool>& stop) noexcept {
  if (!is_stepped()) {
    party.next_due_ns.store(deadline_ns, std::memory_order_release);
    for (;;) {
      if (stop.load(std::memory_order_acquire)) return false;
      const std::uint64_t now = monotonic_ns();
      if (now >= deadline_ns) return true;
      // The stop flag has no wake-up of its own here, so long sleeps are cut up: a deadline 12 ms
      // away is slept in steps of about 5, 5 and 2 ms. Wake times are absolute, so a late wake
      // does not push the deadline back.
      const std::uint64_t wake = std::min(deadline_ns, now + kLongestSleepNs);
      const timespec until{static_cast<time_t>(wake / kNanosPerSecond), static_cast<long>(wake % kNanosPerSecond)};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
    }
  }
  // Publishing a later due time is how a party says that its earlier work is done, and it must be
  // stored before party_changed() so that settle() finds it. After a true return the old due time
  // stays in place, which holds settle() back until the party calls again.
  party.next_due_ns.store(deadline_ns, std::memory_order_release);
  party_changed();
  for (;;) {
    // Read the epoch before the checks: a change after them ends the wait.
    const std::uint32_t epoch = epoch_.load(std::memory_order_acquire);
    // The stop flag is tested first, so it wins when the deadline has also been reached.
    if (stop.load(std::memory_order_acquire)) return false;
    if (stepped_now_ns_.load(std::memory_order_acquire) >= deadline_ns) return true;
    epoch_.wait(epoch, std::memory_order_acquire);
  }
}

void HostClock::wake_sleepers() noexcept {
  epoch_.fetch_add(1, std::memory_order_acq_rel);
  epoch_.notify_all();
}

bool HostClock::parties_settled() const {
  const std::uint64_t now = now_ns();
  std::lock_guard registry(registry_mutex_);
  // A party due exactly now still has work to do, hence the strict comparison.
  return std::all_of(parties_.begin(), parties_.end(),
                     [now](const TimedParty* p) { return p->next_due_ns.load(std::memory_order_acquire) > now; });
}

std::uint64_t HostClock::earliest_due() const {
  std::lock_guard registry(registry_mutex_);
  // With no party, or none with work due, this value is returned and advance() goes straight to
  // its target.
  std::uint64_t earliest = TimedParty::kNothingDue;
  for (const TimedParty* p : parties_) earliest = std::min(earliest, p->next_due_ns.load(std::memory_order_acquire));
  return earliest;
}

void HostClock::wake_waiters() {
  // The registry stays locked for the whole pass. A waiter must remove its entry under this lock
  // before wait_until returns, so the pointers used here stay valid.
  std::lock_guard registry(registry_mutex_);
  for (const Waiter& waiter : waiters_) {
    // Taking the waiter's mutex orders this wake after its predicate check.
    { std::lock_guard waiter_lock(*waiter.mutex); }
    waiter.cv->notify_all();
  }
}

void HostClock::settle() {
  for (;;) {
    // The counter is read before the check, so a change that falls between the check and the wait
    // makes the wait return at once.
    const std::uint32_t progress = progress_.load(std::memory_order_acquire);
    if (parties_settled()) return;
    progress_.wait(progress, std::memory_order_acquire);
  }
}

void HostClock::advance(std::chrono::nanoseconds duration) {
  assert(is_stepped() && "advance() needs the stepped clock");
  const std::uint64_t target = now_ns() + static_cast<std::uint64_t>(duration.count());
  // Work already due is finished before time moves, so that the parties' next due times are known
  // when the first step is chosen.
  settle();
  for (;;) {
    // With time at 1,000 ms, a call for 25 ms and a party due every 10 ms, the steps are 1,010,
    // 1,020 and 1,025 ms.
    const std::uint64_t next = std::min(target, earliest_due());
    // The new time is stored before the wakes, so a woken thread sees it, and max() keeps time
    // from running backwards.
    stepped_now_ns_.store(std::max(next, now_ns()), std::memory_order_release);
    wake_sleepers();
    wake_waiters();
    settle();
    // Tested after settle(), so work due exactly at the target is also done on return.
    if (next >= target) return;
  }
}

}  // namespace orvena::coreaudio

extern "C" std::uint64_t mach_absolute_time() {
  const auto& clock = orvena::coreaudio::HostClock::instance();
  return clock.ns_to_host_ticks(clock.now_ns());
}

extern "C" kern_return_t mach_timebase_info(mach_timebase_info_t info) {
  return orvena::coreaudio::HostClock::instance().timebase(info);
}
