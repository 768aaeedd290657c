// The I/O of the devices that share one clock: one cycle runs every device of
// the domain that has running clients. A cycle asks the plug-in for the zero
// time stamp, reads each input stream ('read') before serving the capture
// clients, and writes each output stream ('rite') after mixing the render
// clients. Its input time lies one buffer (plus the safety offset) before
// "now", its output time one buffer after.
//
// Cycles run on the domain's own I/O thread in real-time mode, or when the
// server steps a host clock that moves only when told (stepped mode). When the
// devices are published in the CoreAudio stand-in's HAL, the HAL's I/O thread
// of each device drives its cycles instead (HAL-driven mode): the hal_*_rt
// calls below map the HAL's cycle onto the plug-in's timeline.
//
// A HAL-driven domain can also be driven from outside (drive()): then its
// devices pace their own cycles (their HAL I/O threads wait) and every tick
// runs one cycle of each running device, outputs first, all on one timeline
// that advances by the tick's frames. Whoever ticks is the domain's clock: the
// published microphone's feed, so the loop-back meets no second clock.
//
//   ClockDomain domain(ClockDomain::Mode::Stepped, 512);
//   auto device = domain.add_device(description);
//   auto client = domain.add_render_client(device, 1, render);
//   domain.start_client(client);
//   domain.run_due_cycles(mach_absolute_time());
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/thread.h"
#include "platform/audioserverplugin/audio_server_plugin.h"
#include "platform/coreaudio/device_provider.h"
#include "platform/coreaudio/io_slips.h"

namespace orvena::audioserver {

// Called on the I/O thread with interleaved frames in the client's channel
// count and the time stamp of the first frame. Must not block or allocate.
using RenderProc = std::function<void(std::span<float> frames, const AudioTimeStamp& output_time)>;
using CaptureProc = std::function<void(std::span<const float> frames, const AudioTimeStamp& input_time)>;

// A device as its plug-in describes it; the domain keeps it for the cycles.
struct IoDeviceDescription {
  AudioServerPlugInDriverRef driver = nullptr;
  AudioObjectID object = kAudioObjectUnknown;         // the plug-in's id
  AudioObjectID input_stream = kAudioObjectUnknown;   // the plug-in's ids; unknown when absent
  AudioObjectID output_stream = kAudioObjectUnknown;
  UInt32 input_channels = 0;
  UInt32 output_channels = 0;
  UInt32 input_safety_offset = 0;
  UInt32 output_safety_offset = 0;
};

class ClockDomain {
 public:
  enum class Mode { RealTime, Stepped, HalDriven };
  static constexpr UInt32 kMinBufferFrames = 16;
  static constexpr UInt32 kMaxBufferFrames = 4096;

  ClockDomain(Mode mode, UInt32 buffer_frames);
  ~ClockDomain();  // stops the I/O thread; the devices' I/O must already be stopped
  ClockDomain(const ClockDomain&) = delete;
  ClockDomain& operator=(const ClockDomain&) = delete;

  // Returns the device's index in this domain.
  std::size_t add_device(const IoDeviceDescription& device);
  // Takes the device's new formats and channel counts. Only inside the
  // change passed to with_io_paused.
  void update_device(std::size_t device, const IoDeviceDescription& description);

  // Clients: ids unique within the domain. Starting the first client of a
  // device starts the device's I/O in the plug-in; stopping the last stops it.
  Expected<UInt32> add_render_client(std::size_t device, UInt32 channels, RenderProc render);
  Expected<UInt32> add_capture_client(std::size_t device, UInt32 channels, CaptureProc capture);
  Status start_client(UInt32 client);
  Status stop_client(UInt32 client);
  Status remove_client(UInt32 client);
  bool has_client(UInt32 client) const;
  // Stops every client (before the plug-in goes away).
  void stop_all();

  UInt32 buffer_frames() const noexcept;
  Status set_buffer_frames(UInt32 frames);

  // Runs `change` with the I/O paused, then takes up the plug-in's new
  // timeline (rate and zero time stamps) before I/O resumes.
  void with_io_paused(const std::function<void()>& change);

  // HAL-driven mode: the device's I/O thread starts and stops, and runs the
  // reading or writing half of one cycle with the HAL's time stamp ("now").
  Status start_hal_io(std::size_t device);
  void stop_hal_io(std::size_t device);
  Float64 sample_rate_rt(std::size_t device) const noexcept;
  void hal_read_input_rt(std::size_t device, const AudioTimeStamp& now, UInt32 frames, float* frames_out) noexcept;
  void hal_write_output_rt(std::size_t device, const AudioTimeStamp& now, UInt32 frames, const float* frames_in) noexcept;
  // The plug-in is about to go away: from now on every call above is silent
  // and never reaches it (the HAL may still run a withdrawn device's thread).
  void retire();

  // HAL-driven mode: the HAL's runner of a device's cycles (null clears it,
  // and returns once no tick is inside it).
  void set_cycle_runner(std::size_t device, coreaudio::CycleRunner* runner);
  // While driven, the devices pace their own cycles: tick_rt runs them.
  bool driven() const noexcept { return driven_.load(std::memory_order_acquire); }
  // Hands the clock to the caller, whose ticks run the cycles from now on,
  // on a timeline that continues the plug-in's (release() hands it back).
  // Returns once the HAL's own I/O threads have stopped cycling.
  Status drive();
  // The caller has ticked for the last time: the host clock paces again.
  void release();
  // One cycle of `frames` of every running device, outputs first. Real-time.
  void tick_rt(UInt32 frames) noexcept;
  // What was lost or made up between the domain's outputs and whoever hears
  // them: the loop-back's gaps, and what the driving side counts.
  coreaudio::IoSlipCounter& slips() noexcept { return slips_; }
  // While driven: how long the outputs take to be heard (0 otherwise).
  void set_driven_latency(UInt32 frames) noexcept { driven_latency_.store(frames, std::memory_order_relaxed); }
  UInt32 driven_latency() const noexcept { return driven_latency_.load(std::memory_order_relaxed); }
  // Where whoever drives the clock meets the client of the domain's output
  // (see DrivenOutput); lives as long as the domain, driven or not.
  const std::shared_ptr<coreaudio::DrivenOutput>& driven_output() const noexcept { return driven_output_; }

  bool running() const;
  // Host time at which the next cycle is due; meaningful while running.
  UInt64 next_cycle_host_time() const;
  // Runs every cycle due at `now` (stepped mode, or the I/O thread).
  void run_due_cycles(UInt64 now);
  // Cycles run so far, and cycles skipped because the I/O thread fell too far behind.
  UInt64 cycles_run() const { return cycles_run_.load(std::memory_order_relaxed); }
  UInt64 cycles_skipped() const { return cycles_skipped_.load(std::memory_order_relaxed); }

 private:
  struct Device;
  struct Client;

  void lock_io_rt() const noexcept;
  bool any_device_running_locked() const;
  Status start_device_locked(Device& device);
  void stop_device_locked(Device& device);
  // The device whose zero time stamps the domain follows: the first running one.
  const Device* clock_reference_locked() const;
  void anchor_timeline_locked(const Device& device);
  void describe_locked(Device& device, const IoDeviceDescription& description);
  void read_zero_time_stamp_locked(const Device& device);
  Float64 host_time_of_locked(Float64 sample_time) const;
  UInt64 next_cycle_host_time_locked() const;
  void run_cycle_locked() noexcept;
  // Fills the cycle record for a HAL-driven cycle of `device` at `now`.
  void hal_cycle_locked(Device& device, const AudioTimeStamp& now, UInt32 frames,
                        AudioServerPlugInIOCycleInfo& cycle) noexcept;
  void count_loopback_gap_locked(Float64 input_time, UInt32 frames) noexcept;
  void start_thread_if_running();
  void stop_thread();
  void run_thread();

  const Mode mode_;
  mutable std::mutex io_mutex_;  // held by a cycle and by every control change
  std::vector<std::unique_ptr<Device>> devices_;
  std::vector<std::unique_ptr<Client>> clients_;
  UInt32 next_client_id_ = 1;
  std::atomic<UInt32> buffer_frames_;
  bool retired_ = false;

  // The timeline, on the plug-in's zero time stamps.
  Float64 host_ticks_per_frame_ = 0.0;
  Float64 zero_sample_time_ = 0.0;
  UInt64 zero_host_time_ = 0;
  UInt64 zero_seed_ = 0;
  Float64 next_sample_time_ = 0.0;
  UInt64 cycle_counter_ = 0;
  std::atomic<UInt64> cycles_run_{0};
  std::atomic<UInt64> cycles_skipped_{0};

  std::atomic<bool> thread_stop_{false};
  Thread thread_;

  // Driven from outside (see drive()).
  std::atomic<bool> driven_{false};
  // Guards the runners' setting and the pacing hand-overs (never on an I/O path).
  std::mutex runners_mutex_;
  // Ticks inside a runner now; clearing a runner waits for them (seq_cst:
  // a tick counts itself before it loads a runner, a clear stores null
  // before it reads the count).
  std::atomic<std::uint32_t> ticks_in_flight_{0};
  // Under the I/O lock: the plug-in sample time of the tick in progress and
  // of the next one; where the loop-back has been written up to, and whether
  // the output has caught up with what the inputs read since it started.
  Float64 tick_now_ = 0.0;
  Float64 tick_next_ = 0.0;
  Float64 driven_until_ = 0.0;  // where the last drive's ticks had got to
  Float64 written_until_ = 0.0;
  bool loopback_primed_ = false;
  coreaudio::IoSlipCounter slips_;
  std::atomic<UInt32> driven_latency_{0};  // relaxed: a figure, read by property calls
  const std::shared_ptr<coreaudio::DrivenOutput> driven_output_ = std::make_shared<coreaudio::DrivenOutput>();
};

}  // namespace orvena::audioserver
