/*
 * Runs one thread per CPU that sleeps to absolute deadlines a millisecond apart and tallies how
 * far past each deadline it woke. Each thread writes only to its own lane, while print() merges
 * the lanes and may do so with the threads still running, since the figures they share are atomic.
 * The threads start in the constructor and run until the destructor raises the stop flag and joins
 * them.
 */
#include "app/bench/scheduling_probe.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdio>

namespace orvena::bench {
namespace {

constexpr long kPeriodNs = 1'000'000;
constexpr double kNotedMs = 5.0;

double seconds_of(const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9; }

// Keeps tv_nsec below one second, as clock_nanosleep demands: 999,500,000 ns plus 1,000,000
// becomes 500,000 ns and one second more.
void advance(timespec& t, long ns) {
  t.tv_nsec += ns;
  while (t.tv_nsec >= 1'000'000'000) {
    t.tv_nsec -= 1'000'000'000;
    ++t.tv_sec;
  }
}

}  // namespace

SchedulingProbe::SchedulingProbe(int realtime_priority) {
  // hardware_concurrency may return 0 when the count is unknown; one lane is made even then.
  const unsigned cpus = std::max(1U, std::thread::hardware_concurrency());
  for (unsigned cpu = 0; cpu < cpus; ++cpu) lanes_.push_back(std::make_unique<Lane>(static_cast<int>(cpu)));
  for (auto& lane : lanes_) {
    lane->thread = std::thread([this, &lane = *lane, realtime_priority] { run(lane, realtime_priority); });
  }
}

SchedulingProbe::~SchedulingProbe() {
  // Must come before the joins, which would otherwise wait for ever; a thread sees the flag after
  // its current wake-up.
  stop_.store(true);
  for (auto& lane : lanes_) lane->thread.join();
}

void SchedulingProbe::run(Lane& lane, int realtime_priority) {
  pthread_setname_np(pthread_self(), "bench-probe");
  cpu_set_t only{};
  CPU_ZERO(&only);
  CPU_SET(lane.cpu, &only);
  (void)pthread_setaffinity_np(pthread_self(), sizeof only, &only);
  sched_param param{};
  param.sched_priority = realtime_priority;
  // A refusal is only recorded: the thread goes on at ordinary priority and print() says so.
  lane.realtime.store(pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0);
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  timespec due = start;
  while (!stop_.load(std::memory_order_relaxed)) {
    // Counted from the last deadline, not from the wake-up, so small delays do not stretch the
    // beat.
    advance(due, kPeriodNs);
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
    timespec woke{};
    clock_gettime(CLOCK_MONOTONIC, &woke);
    const double late_ms = (seconds_of(woke) - seconds_of(due)) * 1e3;
    // The first bound above the lateness gives the bucket: 0.3 ms falls in 0, exactly 1 ms in 1,
    // and 60 ms in 6, past the last bound.
    const auto bucket = static_cast<std::size_t>(
        std::upper_bound(kBoundsMs.begin(), kBoundsMs.end(), late_ms) - kBoundsMs.begin());
    lane.counts[bucket].fetch_add(1, std::memory_order_relaxed);
    if (late_ms > lane.longest_ms.load(std::memory_order_relaxed)) {
      lane.longest_ms.store(late_ms, std::memory_order_relaxed);
    }
    if (late_ms >= kNotedMs) {
      const std::size_t index = lane.noted.load(std::memory_order_relaxed);
      if (index < kMaxNoted) {
        lane.late[index] = {seconds_of(woke) - seconds_of(start), late_ms};
        lane.noted.store(index + 1, std::memory_order_release);
      }
    }
    // A wake-up that came after the next one was due starts the beat afresh:
    // one stall counts once.
    if (late_ms * 1e6 > kPeriodNs) due = woke;
  }
}

void SchedulingProbe::print() const {
  std::array<std::uint64_t, kBoundsMs.size() + 1> counts{};
  double longest_ms = 0.0;
  bool realtime = true;
  struct Noted {
    double at_s;
    double late_ms;
    int cpu;
  };
  std::vector<Noted> noted;
  for (const auto& lane : lanes_) {
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] += lane->counts[i].load();
    longest_ms = std::max(longest_ms, lane->longest_ms.load());
    realtime = realtime && lane->realtime.load();
    // Pairs with the release store in run(): the entries below this count are completely written.
    const std::size_t count = lane->noted.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < count; ++i) noted.push_back({lane->late[i].at_s, lane->late[i].late_ms, lane->cpu});
  }
  std::printf("  an idle thread on each of the %zu CPUs at the feed's priority (%s), woken every 1 ms, came late by:\n",
              lanes_.size(), realtime ? "SCHED_FIFO" : "real-time priority not granted to all");
  std::printf("    ");
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (i < kBoundsMs.size()) std::printf("< %.0f ms: %llu; ", kBoundsMs[i], static_cast<unsigned long long>(counts[i]));
    else std::printf(">= %.0f ms: %llu; ", kBoundsMs.back(), static_cast<unsigned long long>(counts[i]));
  }
  std::printf("longest %.1f ms\n", longest_ms);
  if (noted.empty()) return;
  // The entries were gathered CPU by CPU; in order of time, a stall that hit several CPUs shows as
  // neighbours.
  std::sort(noted.begin(), noted.end(), [](const Noted& a, const Noted& b) { return a.at_s < b.at_s; });
  std::printf("    5 ms or later at (s: ms @ CPU):");
  for (const Noted& n : noted) std::printf(" %.1f: %.1f @ %d;", n.at_s, n.late_ms, n.cpu);
  std::printf("\n");
}

}  // namespace orvena::bench
