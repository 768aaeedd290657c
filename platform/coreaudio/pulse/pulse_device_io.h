// The audio of one sound-server device: a record stream (a source) or a
// playback stream (a sink) of 10 ms fragments (a record stream's on PipeWire
// a little longer: see record_fragment_frames), whose callbacks on the
// client's loop thread run the device's HAL I/O cycles themselves. The server's clock
// paces the device: a cycle runs as soon as a whole cycle of input has
// arrived, or as the server asks for output, so no second clock and no
// jitter margin stand between the server and the device's clients.
//
// What the server left out (a hole in a recording) is played as silence; an
// output stream that the server found empty plays on from where it would
// have been (no prebuffering), its late frames dropped. Both are counted as
// the device's slips (kAudioDevicePropertyIOSlips).
//
//   PulseDeviceIo io(client, PulseDeviceIo::Direction::kInput, "alsa_input.usb-mic", 1, 48000, on_lost, on_slips);
//   io.set_cycle_runner(&runner);         // the HAL, before it starts the I/O
//   io.start_io();                        // the record stream; its fragments run the cycles
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "common/deferred_call.h"
#include "platform/coreaudio/device_provider.h"
#include "platform/coreaudio/io_slips.h"
#include "platform/coreaudio/pulse/frame_fifo.h"
#include "platform/coreaudio/pulse/playback_stream.h"
#include "platform/coreaudio/pulse/pulse_client.h"

namespace orvena::coreaudio::pulse {

class PulseDeviceIo final : public DeviceIo {
 public:
  enum class Direction { kInput, kOutput };
  // The HAL's cycle and the stream's fragment: 10 ms.
  static UInt32 fragment_frames(UInt32 rate) { return rate / 100; }
  // A record stream's fragment. PipeWire's PulseAudio server makes it the
  // stream's node latency, and PipeWire's graph cycles in the largest power
  // of two of frames within the shortest latency any stream asks for: 10 ms
  // (480 frames at 48 kHz) would make its cycle 256 frames, at which that
  // server drops pieces of every stream's audio now and then. There the
  // fragment is 512 frames of its graph's usual 48 kHz (10.7 ms), and the
  // cycles run as whole cycles arrive; PulseAudio's is the cycle.
  static UInt32 record_fragment_frames(UInt32 rate, bool on_pipewire);

  // `on_lost` runs on the loop thread when a running stream fails (the
  // server killed it, its device went away, the connection ended);
  // `on_slips` after a slip was counted, on the thread of DeferredCall (the
  // loop thread runs the device's cycles: it neither allocates nor locks).
  PulseDeviceIo(Client& client, Direction direction, std::string device_name, UInt32 channels, UInt32 rate,
                std::function<void()> on_lost, std::function<void()> on_slips);
  ~PulseDeviceIo() override;
  PulseDeviceIo(const PulseDeviceIo&) = delete;
  PulseDeviceIo& operator=(const PulseDeviceIo&) = delete;

  // The device left the server: cycles stop. Any thread.
  void device_lost() noexcept { lost_.store(true, std::memory_order_release); }
  AudioDeviceIOSlips slips() const noexcept { return slips_.snapshot(); }
  const Client& client() const { return client_; }
  // Whether the HAL is done with it: no stream, no runner (the last thing
  // the HAL's I/O thread does is clearing it). Not on the loop thread.
  bool released() const;

  // DeviceIo
  UInt32 input_channels() const override { return direction_ == Direction::kInput ? channels_ : 0; }
  UInt32 output_channels() const override { return direction_ == Direction::kOutput ? channels_ : 0; }
  UInt32 max_buffer_frames() const override { return fragment_frames(rate_); }
  OSStatus start_io() override;
  void stop_io() override;
  IoTiming timing_rt() noexcept override;
  bool delivering_rt() noexcept override { return !lost_.load(std::memory_order_acquire); }
  void read_input_rt(const AudioTimeStamp& time, UInt32 frames, float* interleaved) noexcept override;
  void write_output_rt(const AudioTimeStamp& time, UInt32 frames, const float* interleaved) noexcept override;
  bool paced_by_device() const noexcept override { return true; }
  void set_cycle_runner(CycleRunner* runner) noexcept override;

 private:
  static void on_state(pa_stream* stream, void* self);
  static void on_read(pa_stream* stream, std::size_t bytes, void* self);
  static void on_write(pa_stream* stream, std::size_t bytes, void* self);
  static void on_overflow(pa_stream* stream, void* self);
  // Loop thread: one cycle for every whole cycle of input queued.
  void run_input_cycles_rt() noexcept;
  void close_stream_locked();

  Client& client_;
  const Direction direction_;
  const std::string device_name_;
  const UInt32 channels_;
  const UInt32 rate_;
  const std::function<void()> on_lost_;
  DeferredCall slips_changed_;
  const std::size_t granule_frames_;  // see whole_microsecond_frames

  // Under the client's lock: the loop thread's callbacks use them.
  pa_stream* stream_ = nullptr;
  bool stopping_ = false;
  CycleRunner* runner_ = nullptr;
  FrameFifo fifo_;

  IoSlipCounter slips_;
  PlaybackUnderruns underruns_;
  std::atomic<bool> lost_{false};
};

}  // namespace orvena::coreaudio::pulse
