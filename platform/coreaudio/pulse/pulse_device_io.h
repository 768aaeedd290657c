// The audio of one sound-server device as the HAL's I/O thread runs it: a
// record stream (a source) or a playback stream (a sink) of 10 ms fragments,
// and a StreamRing between the stream's callbacks on the client's loop thread
// and the HAL's I/O thread.
//
// The HAL paces the I/O thread by the host clock; the server's device runs
// on its own. The ring's correction steers the rate scalar the I/O thread
// runs at, so the thread follows the device's clock and the ring keeps its
// level. A glitch adds no lasting delay: an underrun's late frames are
// dropped (stream_ring.h), and a playback stream that the server finds empty
// plays on from where it would have been (no prebuffering), so what is
// written late falls out instead of delaying everything after it.
//
//   PulseDeviceIo io(client, PulseDeviceIo::Direction::kInput, "alsa_input.usb-mic", 1, 48000, on_lost);
//   io.start_io();                        // the record stream, on the caller's thread
//   io.read_input_rt(time, 480, frames);  // on the HAL's I/O thread
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/coreaudio/device_provider.h"
#include "platform/coreaudio/pulse/pulse_client.h"
#include "platform/coreaudio/pulse/stream_ring.h"

namespace orvena::coreaudio::pulse {

class PulseDeviceIo final : public DeviceIo {
 public:
  enum class Direction { kInput, kOutput };
  // The HAL's buffer and the stream's fragment: 10 ms.
  static UInt32 fragment_frames(UInt32 rate) { return rate / 100; }
  // The fill the ring keeps after each turn: what absorbs the jitter of the
  // server's fragments against the HAL's cycles (both 10 ms).
  static UInt32 target_frames(UInt32 rate) {
    return static_cast<UInt32>(StreamRing::target_frames(fragment_frames(rate), rate));
  }

  // `on_lost` runs on the loop thread when a running stream fails (the
  // server killed it, its device went away, the connection ended).
  PulseDeviceIo(Client& client, Direction direction, std::string device_name, UInt32 channels, UInt32 rate,
                std::function<void()> on_lost);
  ~PulseDeviceIo() override;
  PulseDeviceIo(const PulseDeviceIo&) = delete;
  PulseDeviceIo& operator=(const PulseDeviceIo&) = delete;

  // The device left the server: cycles stop. Any thread.
  void device_lost() noexcept { lost_.store(true, std::memory_order_release); }
  IoCounters counters() const;

  // DeviceIo
  UInt32 input_channels() const override { return direction_ == Direction::kInput ? channels_ : 0; }
  UInt32 output_channels() const override { return direction_ == Direction::kOutput ? channels_ : 0; }
  UInt32 max_buffer_frames() const override { return fragment_frames(rate_); }
  OSStatus start_io() override;
  void stop_io() override;
  IoTiming timing_rt() noexcept override;
  bool delivering_rt() noexcept override;
  void read_input_rt(const AudioTimeStamp& time, UInt32 frames, float* interleaved) noexcept override;
  void write_output_rt(const AudioTimeStamp& time, UInt32 frames, const float* interleaved) noexcept override;

 private:
  static void on_state(pa_stream* stream, void* self);
  static void on_read(pa_stream* stream, std::size_t bytes, void* self);
  static void on_write(pa_stream* stream, std::size_t bytes, void* self);
  static void on_underflow(pa_stream* stream, void* self);
  // The ring's consuming side: the rate the HAL's I/O thread should run at.
  void steer_rt() noexcept;
  // Returns the host time it stamped.
  std::uint64_t stamp_delivery() noexcept;
  void close_stream_locked();

  Client& client_;
  const Direction direction_;
  const std::string device_name_;
  const UInt32 channels_;
  const UInt32 rate_;
  const std::function<void()> on_lost_;

  pa_stream* stream_ = nullptr;  // under the client's lock
  bool stopping_ = false;        // under the client's lock
  StreamRing ring_;

  std::atomic<bool> lost_{false};
  // Host time of the stream's last callback (loop thread), read by the I/O thread.
  std::atomic<std::uint64_t> last_delivery_ns_{0};
  std::atomic<Float64> rate_scalar_{1.0};
  std::atomic<std::uint64_t> server_underruns_{0};  // loop thread; relaxed, a statistic
};

}  // namespace orvena::coreaudio::pulse
