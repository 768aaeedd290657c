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

void advance(timespec& t, long ns) {
  t.tv_nsec += ns;
  while (t.tv_nsec >= 1'000'000'000) {
    t.tv_nsec -= 1'000'000'000;
    ++t.tv_sec;
  }
}

}  // namespace

SchedulingProbe::SchedulingProbe(int realtime_priority) : late_(kMaxNoted) {
  thread_ = std::thread([this, realtime_priority] { run(realtime_priority); });
}

SchedulingProbe::~SchedulingProbe() {
  stop_.store(true);
  thread_.join();
}

void SchedulingProbe::run(int realtime_priority) {
  pthread_setname_np(pthread_self(), "bench-probe");
  sched_param param{};
  param.sched_priority = realtime_priority;
  realtime_.store(pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0);
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  timespec due = start;
  while (!stop_.load(std::memory_order_relaxed)) {
    advance(due, kPeriodNs);
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
    timespec woke{};
    clock_gettime(CLOCK_MONOTONIC, &woke);
    const double late_ms = (seconds_of(woke) - seconds_of(due)) * 1e3;
    const auto bucket = static_cast<std::size_t>(
        std::upper_bound(kBoundsMs.begin(), kBoundsMs.end(), late_ms) - kBoundsMs.begin());
    counts_[bucket].fetch_add(1, std::memory_order_relaxed);
    if (late_ms > longest_ms_.load(std::memory_order_relaxed)) longest_ms_.store(late_ms, std::memory_order_relaxed);
    if (late_ms >= kNotedMs) {
      const std::size_t index = noted_.load(std::memory_order_relaxed);
      if (index < kMaxNoted) {
        late_[index] = {seconds_of(woke) - seconds_of(start), late_ms};
        noted_.store(index + 1, std::memory_order_release);
      }
    }
    // A wake-up that came after the next one was due starts the beat afresh:
    // one stall counts once.
    if (late_ms * 1e6 > kPeriodNs) due = woke;
  }
}

void SchedulingProbe::print() const {
  std::printf("  an idle thread at the feed's priority (%s), woken every 1 ms, came late by:\n",
              realtime_.load() ? "SCHED_FIFO" : "no real-time priority granted");
  std::printf("    ");
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    if (i < kBoundsMs.size()) std::printf("< %.0f ms: %llu; ", kBoundsMs[i],
                                          static_cast<unsigned long long>(counts_[i].load()));
    else std::printf(">= %.0f ms: %llu; ", kBoundsMs.back(), static_cast<unsigned long long>(counts_[i].load()));
  }
  std::printf("longest %.1f ms\n", longest_ms_.load());
  const std::size_t noted = noted_.load(std::memory_order_acquire);
  if (noted == 0) return;
  std::printf("    5 ms or later at (s: ms):");
  for (std::size_t i = 0; i < noted; ++i) std::printf(" %.1f: %.1f;", late_[i].first, late_[i].second);
  std::printf("\n");
}

}  // namespace orvena::bench
