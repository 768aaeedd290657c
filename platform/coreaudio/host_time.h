// Host time: the mach clock functions the audio stack stamps buffers with,
// and the clock behind them. The clock runs in one of two modes:
//
// - real time (the default): the monotonic clock; I/O threads sleep until
//   their next buffer is due;
// - stepped (tests): time stands still until a test calls advance(), which
//   moves it forward event by event (each I/O cycle, each scheduled
//   notification, in time order) and returns once every timed party has
//   caught up, so a test sees the same callbacks every run and never sleeps.
//
//   auto& clock = HostClock::instance();
//   clock.use_stepped();
//   ... build a stream ...
//   clock.advance(std::chrono::milliseconds(100));   // ~10 callbacks of 480 frames at 48 kHz
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

extern "C" {

using kern_return_t = int;
inline constexpr kern_return_t KERN_SUCCESS = 0;
inline constexpr kern_return_t KERN_FAILURE = 5;

struct mach_timebase_info {
  std::uint32_t numer;
  std::uint32_t denom;
};
using mach_timebase_info_data_t = struct mach_timebase_info;
using mach_timebase_info_t = struct mach_timebase_info*;

// Host ticks; nanoseconds = ticks x numer / denom.
std::uint64_t mach_absolute_time();
kern_return_t mach_timebase_info(mach_timebase_info_t info);

}  // extern "C"

namespace orvena::coreaudio {

// A thread whose work is due at host times (an I/O thread, the notification
// thread). In stepped mode advance() waits until every party's next due time
// lies in the future.
class TimedParty {
 public:
  static constexpr std::uint64_t kNothingDue = UINT64_MAX;
  std::atomic<std::uint64_t> next_due_ns{kNothingDue};
};

class HostClock {
 public:
  static HostClock& instance();

  void use_real_time();
  // Host time starts at `start_ns` and moves only through advance().
  void use_stepped(std::chrono::nanoseconds start = std::chrono::seconds(1));
  bool is_stepped() const noexcept { return stepped_.load(std::memory_order_acquire); }

  // Nanoseconds on the host clock.
  std::uint64_t now_ns() const noexcept;
  std::uint64_t ns_to_host_ticks(std::uint64_t ns) const noexcept;
  std::uint64_t host_ticks_to_ns(std::uint64_t ticks) const noexcept;

  // Stepped mode only.
  void advance(std::chrono::nanoseconds duration);
  // Returns once every timed party has done all the work due by now (for
  // example notifications posted by a test) without moving time.
  void settle();
  // Blocks until `count` threads are inside wait_until (stepped mode; timed
  // parties such as the notification thread do not count), so a test can
  // advance time only once a waiter has started its wait.
  void wait_for_waiters(std::size_t count);

  // Waits on `cv` (with `lock` held) until `ready()` or the host time reaches
  // `deadline_ns`; returns ready(). Whoever makes ready() true notifies `cv`.
  // `party` marks the wait of a timed party, which wait_for_waiters ignores.
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::uint64_t deadline_ns,
                  const std::function<bool()>& ready, bool party = false);

  void add_party(TimedParty& party);
  void remove_party(TimedParty& party);
  // Tells stepped advance() that a party's due time changed.
  void party_changed() noexcept;
  // I/O threads: sleeps until `deadline_ns` or until `stop` is set (then
  // false). Lock-free and allocation-free in both modes.
  bool sleep_until_rt(TimedParty& party, std::uint64_t deadline_ns, const std::atomic<bool>& stop) noexcept;
  // Wakes every sleeper so it sees its stop flag.
  void wake_sleepers() noexcept;

  // Test hooks for the timebase that mach_timebase_info reports.
  void set_timebase(std::uint32_t numer, std::uint32_t denom);
  void fail_timebase_info(kern_return_t status);  // KERN_SUCCESS to heal
  kern_return_t timebase(struct mach_timebase_info* info) const noexcept;

 private:
  HostClock() = default;
  struct Waiter {
    std::mutex* mutex;
    std::condition_variable* cv;
    bool party;
  };
  bool parties_settled() const;
  std::uint64_t earliest_due() const;
  void wake_waiters();

  std::atomic<bool> stepped_{false};
  std::atomic<std::uint64_t> stepped_now_ns_{0};
  std::atomic<std::uint32_t> numer_{1};
  std::atomic<std::uint32_t> denom_{1};
  std::atomic<kern_return_t> timebase_failure_{KERN_SUCCESS};
  // Bumped whenever stepped time moves or a sleeper must look at its stop flag.
  std::atomic<std::uint32_t> epoch_{0};
  // Bumped whenever a party's due time changes.
  std::atomic<std::uint32_t> progress_{0};

  mutable std::mutex registry_mutex_;
  std::condition_variable waiters_changed_;
  std::vector<TimedParty*> parties_;
  std::vector<Waiter> waiters_;
};

}  // namespace orvena::coreaudio
