// One real-time I/O thread per running device: paced by the host clock at
// the device's rate and buffer size (with its drift), it reads the device's
// input, runs every attached client (audio unit) and writes the mixed output.
// Detaching a client waits for a cycle in flight, so a stopped unit is never
// called again.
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

class DeviceIoThread {
 public:
  static constexpr std::size_t kMaxClients = 8;

  DeviceIoThread(AudioObjectID device, DeviceIo& io);
  ~DeviceIoThread();  // stops the thread
  DeviceIoThread(const DeviceIoThread&) = delete;
  DeviceIoThread& operator=(const DeviceIoThread&) = delete;

  // start_io() on the device, then the thread. The failing status otherwise.
  OSStatus start();
  bool attach(IoClient& client);
  // Waits for the cycle in flight unless called on this I/O thread.
  void detach(IoClient& client);
  bool has_clients() const;
  bool on_io_thread() const { return std::this_thread::get_id() == thread_id_.load(std::memory_order_acquire); }

 private:
  void run();
  void cycle_rt(const AudioTimeStamp& time, UInt32 frames) noexcept;

  AudioObjectID device_;
  DeviceIo& io_;
  HostClock& clock_;
  TimedParty party_;
  std::array<std::atomic<IoClient*>, kMaxClients> clients_{};
  // Odd while a cycle runs; a detaching thread waits for it to change.
  std::atomic<std::uint32_t> cycle_counter_{0};
  std::atomic<bool> stop_{false};
  std::atomic<std::thread::id> thread_id_{};
  std::vector<float> input_;
  std::vector<float> output_;
  Thread thread_;
  bool started_ = false;
};

}  // namespace orvena::coreaudio::detail
