// Where the client that plays into a driven clock domain's output device
// (the engine) meets whoever ticks that clock (the published microphone's
// feed, asked for audio by the sound server).
//
// The listener's side (the server's buffer of the feed) is what rides out a
// stall of the machine or of the server: nothing can answer while every
// thread is held off, so whatever is to be heard then must already be there.
// The driver therefore ticks as far as the client has audio ready, at once,
// instead of as fast as the listener plays: the cushion sits in the server,
// not in the client's ring. In return the driver says how much it holds not
// yet heard, for the client to count in the level it keeps, and the client
// says how much it wants ready before it is heard again after a gap.
//
//   client (engine):   output->start_client();                  // a new ring
//                      output->set_written(ring.written_total(), host_now_ns);  // after each push
//                      output->set_read(ring.read_total());        // in the render callback
//                      level = ring_fill + output->held(host_now_ns, rate);
//   driver (feed):     if (output.has_client()) ready = output.ready_frames();
//                      output.set_held(frames, host_now_ns, rate);   // after each answer
// Times are the host clock's nanoseconds (HostClock::now_ns()).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace orvena::coreaudio {

class DrivenOutput {
 public:
  // --- the driver: while it drives, the client keeps its level this way ---
  void set_driving(bool driving) noexcept {
    held_until_ns_.store(0, std::memory_order_relaxed);
    driving_.store(driving, std::memory_order_release);
  }
  bool driving() const noexcept { return driving_.load(std::memory_order_acquire); }

  // Whether a client plays into the device now; without one, nothing waits
  // for the driver and it ticks as its listener plays.
  bool has_client() const noexcept { return client_.load(std::memory_order_acquire); }
  // Counts the clients started so far: a new one has to be primed.
  std::uint32_t client_generation() const noexcept { return generation_.load(std::memory_order_acquire); }
  // What the client has ready and not taken yet, in frames.
  std::uint64_t ready_frames() const noexcept {
    // Read before written: a push between the two only adds to what is ready.
    const std::uint64_t read = read_.load(std::memory_order_acquire);
    const std::uint64_t written = written_.load(std::memory_order_acquire);
    return written > read ? written - read : 0;
  }
  // What the client wants ready before it is heard again after a gap, at
  // `now_ns` (0 until it says): its cushion right after a push, less what
  // the listener played since, so that it holds the same level whenever the
  // gap came between two pushes. At most a frame (10 ms) less: a push that
  // is late leaves the level lower when it comes.
  std::uint64_t prime_frames(std::uint64_t now_ns, std::uint32_t rate) const noexcept {
    const std::uint64_t prime = prime_.load(std::memory_order_relaxed);
    const std::uint64_t pushed_at = pushed_at_ns_.load(std::memory_order_relaxed);
    const std::uint64_t since_ns = std::min<std::uint64_t>(now_ns > pushed_at ? now_ns - pushed_at : 0, 10'000'000U);
    const std::uint64_t played = since_ns * rate / 1'000'000'000U;
    return prime > played ? prime - played : 0;
  }
  // The driver holds `frames` of the client's audio not yet heard at `now_ns`,
  // and its listener takes them at `rate`.
  void set_held(double frames, std::uint64_t now_ns, std::uint32_t rate) noexcept {
    const double until = static_cast<double>(now_ns) + std::max(frames, 0.0) * 1e9 / rate;
    held_until_ns_.store(static_cast<std::uint64_t>(until), std::memory_order_relaxed);
  }

  // --- the client ---
  // A new client, whose counts start from 0; until stop_client() the driver
  // ticks no further than it has audio ready.
  void start_client() noexcept {
    written_.store(0, std::memory_order_relaxed);
    read_.store(0, std::memory_order_relaxed);
    prime_.store(0, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
    client_.store(true, std::memory_order_release);
  }
  void stop_client() noexcept { client_.store(false, std::memory_order_release); }
  // Frames pushed so far (the client's producer), with when, and taken so
  // far (its render callback); release: pairs with ready_frames().
  void set_written(std::uint64_t total, std::uint64_t now_ns) noexcept {
    pushed_at_ns_.store(now_ns, std::memory_order_relaxed);
    written_.store(total, std::memory_order_release);
  }
  void set_read(std::uint64_t total) noexcept { read_.store(total, std::memory_order_release); }
  void set_prime_frames(std::uint64_t frames) noexcept { prime_.store(frames, std::memory_order_relaxed); }
  // What the driver holds not yet heard at `now_ns`, in frames at `rate`;
  // 0 while it does not drive.
  double held(std::uint64_t now_ns, std::uint32_t rate) const noexcept {
    const std::uint64_t until = held_until_ns_.load(std::memory_order_relaxed);
    return until > now_ns ? static_cast<double>(until - now_ns) * rate / 1e9 : 0.0;
  }

 private:
  std::atomic<bool> driving_{false};
  std::atomic<bool> client_{false};
  std::atomic<std::uint32_t> generation_{0};
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> read_{0};
  std::atomic<std::uint64_t> prime_{0};
  std::atomic<std::uint64_t> pushed_at_ns_{0};
  // When what the driver holds will all have been heard (one value, so a
  // reader never sees an amount with another answer's time).
  std::atomic<std::uint64_t> held_until_ns_{0};
};

}  // namespace orvena::coreaudio
