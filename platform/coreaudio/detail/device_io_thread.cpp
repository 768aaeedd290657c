/*
 * Runs the I/O cycles of one device, whichever of two clocks paces it. The thread's run() sleeps
 * on the host clock until each cycle is due, and parks in wait_while_device_paced() while the
 * device calls run_cycle_rt() itself. Both paths end in cycle_rt(), which reads input, calls the
 * attached clients and writes their mix. Clients sit in atomic slots that cycle_rt() reads without
 * a lock; detach() relies on a counter that is odd during a cycle.
 */
#include "platform/coreaudio/detail/device_io_thread.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <string>

#include "common/realtime.h"

namespace orvena::coreaudio::detail {
namespace {
// The platform's I/O threads run at a high fixed priority; without the
// privilege (tests, CI) they run at normal priority.
constexpr int kIoThreadPriority = 80;
constexpr double kNanosPerSecond = 1e9;

// The runner whose cycle the device is running on this thread, if any: that
// thread counts as the device's I/O thread meanwhile.
thread_local const DeviceIoThread* t_device_cycle = nullptr;
}  // namespace

DeviceIoThread::DeviceIoThread(AudioObjectID device, DeviceIo& io)
    : device_(device), io_(io), clock_(HostClock::instance()) {}

DeviceIoThread::~DeviceIoThread() {
  // start() undoes its own failures, so an object that never started has nothing to release.
  if (!started_) return;
  // Set before the wake-ups, so the thread finds it whichever wait it leaves: the epoch bump ends
  // the pacing wait, wake_sleepers() the sleep on the host clock.
  stop_.store(true, std::memory_order_release);
  interrupt_.store(true, std::memory_order_release);
  pacing_epoch_.fetch_add(1, std::memory_order_acq_rel);
  pacing_epoch_.notify_all();
  clock_.wake_sleepers();
  (void)thread_.join();
  // Only after the join, since the thread uses party_ and io_ until it returns.
  clock_.remove_party(party_);
  io_.stop_io();
  io_.set_cycle_runner(nullptr);
}

OSStatus DeviceIoThread::start() {
  const UInt32 frames = io_.max_buffer_frames();
  // Sized once for the largest cycle, so that cycles need not allocate; both paths into cycle_rt()
  // cut their frame count to the same maximum.
  input_.assign(static_cast<std::size_t>(frames) * io_.input_channels(), 0.0F);
  output_.assign(static_cast<std::size_t>(frames) * io_.output_channels(), 0.0F);
  io_.set_cycle_runner(this);
  const OSStatus status = io_.start_io();
  if (status != kAudioHardwareNoError) {
    io_.set_cycle_runner(nullptr);
    return status;
  }
  clock_.add_party(party_);
  // Due at once: a stepped clock waits until the thread has looked at its pacing.
  party_.next_due_ns.store(clock_.now_ns(), std::memory_order_release);
  auto thread = Thread::spawn("orvena-ca-io-" + std::to_string(device_), [this] { run(); });
  if (!thread) {
    clock_.remove_party(party_);
    io_.stop_io();
    io_.set_cycle_runner(nullptr);
    return kAudioHardwareUnspecifiedError;
  }
  thread_ = std::move(*thread);
  started_ = true;
  return kAudioHardwareNoError;
}

bool DeviceIoThread::attach(IoClient& client) {
  // A slot is claimed by exchanging null for the client, so two threads attaching at once cannot
  // take the same one. With all eight taken the result is false.
  for (auto& slot : clients_) {
    IoClient* expected = nullptr;
    if (slot.compare_exchange_strong(expected, &client, std::memory_order_seq_cst)) return true;
  }
  return false;
}

void DeviceIoThread::detach(IoClient& client) {
  for (auto& slot : clients_) {
    // Set afresh for each slot, because a failed exchange overwrites it with what the slot held.
    IoClient* expected = &client;
    slot.compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst);
  }
  if (on_io_thread()) return;
  // seq_cst pairs with the cycle's increment before it loads the slots: a
  // cycle that began before the slot was cleared may still call the client.
  const std::uint32_t counter = cycle_counter_.load(std::memory_order_seq_cst);
  // Odd means a cycle is in flight: having read 7, this sleeps until the cycle's end makes it 8.
  // Later cycles find the slot empty, so one change is enough.
  if (counter % 2 == 1) cycle_counter_.wait(counter, std::memory_order_seq_cst);
}

bool DeviceIoThread::has_clients() const {
  return std::any_of(clients_.begin(), clients_.end(),
                     [](const std::atomic<IoClient*>& slot) { return slot.load(std::memory_order_acquire) != nullptr; });
}

bool DeviceIoThread::on_io_thread() const {
  return t_device_cycle == this || std::this_thread::get_id() == thread_id_.load(std::memory_order_acquire);
}

void DeviceIoThread::run_cycle_rt(UInt32 frames) noexcept {
  AudioTimeStamp time{};
  time.mSampleTime = sample_time_;
  time.mHostTime = clock_.ns_to_host_ticks(clock_.now_ns());
  time.mRateScalar = 1.0;
  time.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid | kAudioTimeStampRateScalarValid;
  frames = std::min(frames, io_.max_buffer_frames());
  sample_time_ += frames;
  // Saved and put back, so that a cycle run from inside another device's cycle on the same thread
  // leaves the outer mark intact.
  const DeviceIoThread* outer = t_device_cycle;
  t_device_cycle = this;
  cycle_rt(time, frames);
  t_device_cycle = outer;
}

void DeviceIoThread::pacing_changed() {
  const std::uint32_t epoch = pacing_epoch_.fetch_add(1, std::memory_order_acq_rel) + 1;
  interrupt_.store(true, std::memory_order_release);
  pacing_epoch_.notify_all();
  clock_.wake_sleepers();
  if (on_io_thread()) return;
  for (;;) {
    const std::uint32_t seen = pacing_seen_.load(std::memory_order_acquire);
    // The signed difference survives the counter's wrap: with seen 0xFFFFFFFF and epoch 0 it is
    // -1, so the wait goes on; with seen 1 and epoch 0xFFFFFFFF it is 2, so the change has been
    // taken up.
    if (static_cast<std::int32_t>(seen - epoch) >= 0 || stop_.load(std::memory_order_acquire)) return;
    pacing_seen_.wait(seen, std::memory_order_acquire);
  }
}

bool DeviceIoThread::wait_while_device_paced() {
  for (;;) {
    // Read the epoch before the state: a change after this ends the wait below.
    const std::uint32_t epoch = pacing_epoch_.load(std::memory_order_acquire);
    interrupt_.store(false, std::memory_order_relaxed);
    const bool stopping = stop_.load(std::memory_order_acquire);
    const bool paced = !stopping && io_.paced_by_device();
    if (paced) {
      // Nothing due on the host clock while the device runs the cycles.
      party_.next_due_ns.store(TimedParty::kNothingDue, std::memory_order_release);
      clock_.party_changed();
    }
    // Published when stopping as well, so that a caller blocked in pacing_changed() is let go.
    pacing_seen_.store(epoch, std::memory_order_release);
    pacing_seen_.notify_all();
    if (stopping) return false;
    if (!paced) return true;
    pacing_epoch_.wait(epoch, std::memory_order_acquire);
  }
}

void DeviceIoThread::run() {
  thread_id_.store(std::this_thread::get_id(), std::memory_order_release);
  (void)request_realtime_priority(kIoThreadPriority);
  while (wait_while_device_paced()) {
    // The host clock paces the cycles from now on, until the next change.
    IoTiming timing = io_.timing_rt();
    std::uint64_t anchor_ns = clock_.now_ns();
    std::uint64_t frames_since_anchor = 0;
    std::uint64_t last_cycle_ns = anchor_ns;
    party_.next_due_ns.store(anchor_ns, std::memory_order_release);
    for (;;) {
      const IoTiming now_timing = io_.timing_rt();
      if (now_timing.sample_rate != timing.sample_rate || now_timing.buffer_frames != timing.buffer_frames ||
          now_timing.rate_scalar != timing.rate_scalar) {
        // A new rate, size or speed counts from the last cycle on.
        timing = now_timing;
        // If the last cycle was due at 100 ms and the size drops from 512 to 256 frames at 48 kHz,
        // the next is due at 105.333 ms.
        anchor_ns = last_cycle_ns;
        frames_since_anchor = 0;
      }
      const UInt32 frames = std::min(timing.buffer_frames, io_.max_buffer_frames());
      const double frames_per_second = timing.sample_rate * timing.rate_scalar;
      // Counted from the anchor, so rounding does not add up: at 48 kHz the third cycle of 512
      // frames is due after exactly 32,000,000 ns, where three rounded periods would give
      // 32,000,001.
      const auto due = anchor_ns + static_cast<std::uint64_t>(std::llround(
                                       static_cast<double>(frames_since_anchor + frames) * kNanosPerSecond / frames_per_second));
      if (!clock_.sleep_until_rt(party_, due, interrupt_)) break;
      // Counted only once the sleep has run its course; an interrupted one leaves the sample time
      // where it was for whichever side runs the next cycle.
      frames_since_anchor += frames;
      last_cycle_ns = due;
      AudioTimeStamp time{};
      time.mSampleTime = sample_time_;
      time.mHostTime = clock_.ns_to_host_ticks(due);
      time.mRateScalar = timing.rate_scalar;
      time.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid | kAudioTimeStampRateScalarValid;
      sample_time_ += frames;
      // The sample time has moved on already, so cycles skipped here show up to clients as a jump
      // in mSampleTime.
      if (io_.delivering_rt()) cycle_rt(time, frames);
    }
  }
}

void DeviceIoThread::cycle_rt(const AudioTimeStamp& time, UInt32 frames) noexcept {
  RealtimeScope realtime;
  cycle_counter_.fetch_add(1, std::memory_order_seq_cst);
  // A snapshot, so both passes see the same clients. One detached after this point is still called
  // in this cycle, which is why detach() waits for the counter.
  std::array<IoClient*, kMaxClients> clients{};
  bool wants_input = false;
  bool renders_output = false;
  for (std::size_t i = 0; i < kMaxClients; ++i) {
    clients[i] = clients_[i].load(std::memory_order_seq_cst);
    if (clients[i] == nullptr) continue;
    wants_input = wants_input || clients[i]->wants_input();
    renders_output = renders_output || clients[i]->renders_output();
  }
  const UInt32 in_channels = io_.input_channels();
  const UInt32 out_channels = io_.output_channels();
  if (wants_input && in_channels > 0) io_.read_input_rt(time, frames, input_.data());
  std::fill_n(output_.begin(), static_cast<std::size_t>(frames) * out_channels, 0.0F);
  for (IoClient* client : clients) {
    if (client != nullptr) client->cycle_rt(time, frames, input_.data(), in_channels, output_.data(), out_channels);
  }
  if (renders_output && out_channels > 0) io_.write_output_rt(time, frames, output_.data());
  cycle_counter_.fetch_add(1, std::memory_order_seq_cst);
  cycle_counter_.notify_all();
}

}  // namespace orvena::coreaudio::detail
