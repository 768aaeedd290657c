// One real-time I/O thread per running device: paced by the host clock at
// the device's rate and buffer size (with its drift), it reads the device's
// input, runs every attached client (audio unit) and writes the mixed output.
// A device whose own clock paces its I/O runs the same cycles itself, through
// this object as its CycleRunner; the thread then waits until the device
// hands pacing back. Detaching a client waits for a cycle in flight, so a
// stopped unit is never called again.
#pragma once

#include <array>
#include <atomic>
#include <vector>

#include "common/thread.h"
#include "platform/coreaudio/device_provider.h"
#include "platform/coreaudio/host_time.h"

namespace orvena::coreaudio::detail {

// An audio unit as its device's I/O thread sees it.
class IoClient {
 public:
  virtual ~IoClient() = default;
  virtual bool wants_input() const noexcept = 0;
  virtual bool renders_output() const noexcept = 0;
  // One cycle: `input` holds frames x input channels, `output_mix` frames x
  // output channels to add into. Real-time.
  virtual void cycle_rt(const AudioTimeStamp& time, UInt32 frames, const float* input, UInt32 input_channels,
                        float* output_mix, UInt32 output_channels) noexcept = 0;
};

class DeviceIoThread final : public CycleRunner {
 public:
  static constexpr std::size_t kMaxClients = 8;

  DeviceIoThread(AudioObjectID device, DeviceIo& io);
  ~DeviceIoThread() override;  // stops the thread
  DeviceIoThread(const DeviceIoThread&) = delete;
  DeviceIoThread& operator=(const DeviceIoThread&) = delete;

  // start_io() on the device, then the thread. The failing status otherwise.
  OSStatus start();
  bool attach(IoClient& client);
  // Waits for the cycle in flight unless called from inside a cycle.
  void detach(IoClient& client);
  bool has_clients() const;
  // On the I/O thread, or inside a cycle the device runs.
  bool on_io_thread() const;

  // CycleRunner: the device's own clock runs a cycle / hands pacing over.
  void run_cycle_rt(UInt32 frames) noexcept override;
  void pacing_changed() override;

 private:
  void run();
  // Waits while the device paces its cycles; false when stopping.
  bool wait_while_device_paced();
  void cycle_rt(const AudioTimeStamp& time, UInt32 frames) noexcept;

  AudioObjectID device_;
  DeviceIo& io_;
  HostClock& clock_;
  TimedParty party_;
  std::array<std::atomic<IoClient*>, kMaxClients> clients_{};
  // Odd while a cycle runs; a detaching thread waits for it to change.
  std::atomic<std::uint32_t> cycle_counter_{0};
  std::atomic<bool> stop_{false};
  // Set by a pacing change or a stop: ends the host-clock sleep early.
  std::atomic<bool> interrupt_{false};
  // Bumped by each pacing change (and the stop); the thread publishes the
  // value it has taken up in pacing_seen_ (release, paired with the acquire
  // of pacing_changed's wait).
  std::atomic<std::uint32_t> pacing_epoch_{0};
  std::atomic<std::uint32_t> pacing_seen_{0};
  std::atomic<std::thread::id> thread_id_{};
  // The next cycle's sample time, whichever side runs it (never both at once).
  Float64 sample_time_ = 0.0;
  std::vector<float> input_;
  std::vector<float> output_;
  Thread thread_;
  bool started_ = false;
};

}  // namespace orvena::coreaudio::detail
