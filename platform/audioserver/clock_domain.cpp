/*
 * Runs the I/O cycles of a group of devices that share one timeline, moving audio between plug-in
 * drivers and clients. In real-time mode a thread calls run_due_cycles; otherwise a caller does,
 * or the HAL moves each device's audio through the hal_ methods, optionally paced by tick_rt
 * between drive and release. The plug-in's zero time stamp ties sample time to host time in all of
 * these. io_mutex_ guards devices, clients and the timeline, and methods ending in _locked expect
 * it to be held. Where runners_mutex_ is needed as well, it is taken first.
 */
#include "platform/audioserver/clock_domain.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <thread>

#include "common/realtime.h"
#include "platform/audioserver/client_format.h"
#include "platform/coreaudio/host_time.h"

namespace orvena::audioserver {

struct ClockDomain::Device {
  IoDeviceDescription description;
  // Counts started clients and HAL starts together: StartIO is called on leaving zero and StopIO
  // on returning to it.
  UInt64 running_clients = 0;
  bool does_read = false;   // WillDoIOOperation answers, asked at I/O start
  bool does_write = false;
  std::vector<float> input;  // kMaxBufferFrames frames of the stream's channels
  std::vector<float> mix;
  // Rate and ticks per frame: read by the HAL's I/O thread, changed only with I/O paused.
  std::atomic<Float64> nominal_rate{0.0};
  // Fractional: at 48 kHz with a 1/1 timebase a frame lasts about 20,833.33 host ticks.
  Float64 host_ticks_per_frame = 0.0;
  // HAL-driven cycles: plug-in sample time = HAL sample time + offset, fixed
  // at the first cycle of each plug-in timeline (seed).
  bool hal_anchored = false;
  UInt64 hal_seed = 0;
  Float64 hal_offset = 0.0;
  // The HAL's runner of this device's cycles while its I/O runs (driven mode).
  std::atomic<coreaudio::CycleRunner*> runner{nullptr};
};

struct ClockDomain::Client {
  // The buffer is sized for the largest cycle up front, so the I/O thread never has to allocate
  // when the buffer size changes.
  Client(UInt32 id_, std::size_t device_, UInt32 channels_, RenderProc render_, CaptureProc capture_)
      : id(id_), device(device_), channels(channels_), render(std::move(render_)), capture(std::move(capture_)),
        frames(static_cast<std::size_t>(kMaxBufferFrames) * channels_, 0.0f) {}

  UInt32 id;
  std::size_t device;
  UInt32 channels;
  RenderProc render;    // one of the two is set
  CaptureProc capture;
  bool running = false;
  std::vector<float> frames;  // kMaxBufferFrames frames of the client's channels
};

namespace {

// If the I/O thread falls further behind than this, it takes up the timeline
// at "now" instead of running the missed cycles back to back.
constexpr UInt64 kMaxCatchUpCycles = 8;
constexpr int kIoThreadPriority = 75;
// A control change holds the I/O lock for microseconds: the I/O thread first
// yields to threads of its own priority, then sleeps in short steps. Yielding
// alone never lets the change's thread run: it has a lower priority, and on a
// machine whose every core runs such an I/O thread it would starve.
constexpr int kYieldsBeforeSleeping = 16;
constexpr timespec kPausedStep{0, 100'000};

AudioTimeStamp time_stamp(Float64 sample_time, Float64 host_time) {
  AudioTimeStamp stamp{};
  stamp.mSampleTime = sample_time;
  // Converting a negative floating-point value to an unsigned integer is undefined, so times
  // before host time zero are clamped.
  stamp.mHostTime = static_cast<UInt64>(std::max(host_time, 0.0));
  stamp.mRateScalar = 1.0;
  stamp.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
  return stamp;
}

Float64 nominal_rate(const IoDeviceDescription& device) {
  const AudioObjectPropertyAddress address{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  Float64 rate = 0.0;
  UInt32 size = sizeof rate;
  const OSStatus status =
      (*device.driver)->GetPropertyData(device.driver, device.object, 0, &address, 0, nullptr, size, &size, &rate);
  // A failed call or a rate that is not positive falls back to 48000, which also keeps
  // ticks_per_frame from dividing by zero.
  return status == kAudioHardwareNoError && rate > 0.0 ? rate : 48000.0;
}

Float64 ticks_per_frame(Float64 rate) {
  mach_timebase_info_data_t timebase{};
  mach_timebase_info(&timebase);
  // numer/denom converts ticks to nanoseconds, so its inverse times 1e9 is ticks per second. With
  // 1/1 and 48000 Hz the result is 1e9 / 48000, about 20,833.33.
  return static_cast<Float64>(timebase.denom) * 1e9 / static_cast<Float64>(timebase.numer) / rate;
}

}  // namespace

// Takes what the plug-in says about the device; not while its I/O runs.
void ClockDomain::describe_locked(Device& device, const IoDeviceDescription& description) {
  // Allocates the buffers for the largest cycle and asks the driver for its rate, work that does
  // not belong on the I/O thread. A direction with zero channels gets an empty buffer.
  device.description = description;
  device.input.assign(static_cast<std::size_t>(kMaxBufferFrames) * description.input_channels, 0.0f);
  device.mix.assign(static_cast<std::size_t>(kMaxBufferFrames) * description.output_channels, 0.0f);
  const Float64 rate = nominal_rate(description);
  device.nominal_rate.store(rate, std::memory_order_relaxed);
  device.host_ticks_per_frame = ticks_per_frame(rate);
  // A new rate makes the old HAL offset meaningless, so the next HAL cycle has to fix it again.
  device.hal_anchored = false;
}

ClockDomain::ClockDomain(Mode mode, UInt32 buffer_frames) : mode_(mode), buffer_frames_(buffer_frames) {}

// The thread runs on this object's members, so it must be joined before they are destroyed.
ClockDomain::~ClockDomain() { stop_thread(); }

// Returns the index by which the device is addressed from then on. Devices are appended and not
// removed here, so indices stay valid, and the unique_ptr keeps a Device at its address when the
// list grows.
std::size_t ClockDomain::add_device(const IoDeviceDescription& description) {
  std::lock_guard lock(io_mutex_);
  auto device = std::make_unique<Device>();
  describe_locked(*device, description);
  devices_.push_back(std::move(device));
  return devices_.size() - 1;
}

void ClockDomain::update_device(std::size_t index, const IoDeviceDescription& description) {
  // The caller holds the I/O lock: it runs inside with_io_paused.
  describe_locked(*devices_.at(index), description);
}

// The client is added stopped and takes no part in cycles until start_client. Its channel count
// must be at least one because the mixing code reads channel `client_channels - 1`.
Expected<UInt32> ClockDomain::add_render_client(std::size_t device, UInt32 channels, RenderProc render) {
  std::lock_guard lock(io_mutex_);
  if (device >= devices_.size() || devices_[device]->description.output_stream == kAudioObjectUnknown) {
    return Error("Device has no output stream");
  }
  if (channels == 0) return Error("A client needs at least one channel");
  clients_.push_back(std::make_unique<Client>(next_client_id_++, device, channels, std::move(render), CaptureProc{}));
  return clients_.back()->id;
}

Expected<UInt32> ClockDomain::add_capture_client(std::size_t device, UInt32 channels, CaptureProc capture) {
  std::lock_guard lock(io_mutex_);
  if (device >= devices_.size() || devices_[device]->description.input_stream == kAudioObjectUnknown) {
    return Error("Device has no input stream");
  }
  if (channels == 0) return Error("A client needs at least one channel");
  clients_.push_back(std::make_unique<Client>(next_client_id_++, device, channels, RenderProc{}, std::move(capture)));
  return clients_.back()->id;
}

bool ClockDomain::has_client(UInt32 id) const {
  std::lock_guard lock(io_mutex_);
  return std::any_of(clients_.begin(), clients_.end(), [&](const auto& client) { return client->id == id; });
}

Status ClockDomain::start_client(UInt32 id) {
  {
    std::lock_guard lock(io_mutex_);
    auto it = std::find_if(clients_.begin(), clients_.end(), [&](const auto& client) { return client->id == id; });
    if (it == clients_.end()) return Error("Unknown audio client");
    Client& client = **it;
    // Starting a running client again succeeds without being counted, so one stop is enough to
    // undo it.
    if (client.running) return {};
    Device& device = *devices_[client.device];
    if (device.running_clients == 0) {
      // A refusal returns before the count and the running flag change, so the client can simply
      // be started again later.
      if (Status started = start_device_locked(device); !started) return started;
    }
    ++device.running_clients;
    client.running = true;
  }
  // Called after the lock is released, because running() takes the I/O lock itself.
  start_thread_if_running();
  return {};
}

Status ClockDomain::stop_client(UInt32 id) {
  {
    std::lock_guard lock(io_mutex_);
    auto it = std::find_if(clients_.begin(), clients_.end(), [&](const auto& client) { return client->id == id; });
    if (it == clients_.end()) return Error("Unknown audio client");
    Client& client = **it;
    if (!client.running) return {};
    client.running = false;
    Device& device = *devices_[client.device];
    if (--device.running_clients == 0) stop_device_locked(device);
    // Another device still runs, so the thread has to go on for it.
    if (any_device_running_locked()) return {};
  }
  // Must happen without the I/O lock: the thread takes that lock for its cycles, and joining it
  // while holding the lock would deadlock.
  stop_thread();
  return {};
}

Status ClockDomain::remove_client(UInt32 id) {
  // Stopping first keeps the device's count right and lets its last client trigger StopIO. A
  // client that is already stopped passes through; an unknown id returns the error.
  if (Status stopped = stop_client(id); !stopped) return stopped;
  std::lock_guard lock(io_mutex_);
  std::erase_if(clients_, [&](const auto& client) { return client->id == id; });
  return {};
}

void ClockDomain::stop_all() {
  {
    std::lock_guard lock(io_mutex_);
    for (auto& client : clients_) client->running = false;
    for (auto& device : devices_) {
      if (device->running_clients == 0) continue;
      // The count is cleared whole, whatever its value, so the driver gets a single StopIO. A
      // later stop_hal_io finds zero and does nothing.
      device->running_clients = 0;
      stop_device_locked(*device);
    }
  }
  stop_thread();
}

UInt32 ClockDomain::buffer_frames() const noexcept { return buffer_frames_.load(std::memory_order_relaxed); }

Status ClockDomain::set_buffer_frames(UInt32 frames) {
  // Both limits are allowed. The upper one is also the size of the preallocated buffers, so a
  // larger value would let a cycle run past their end.
  if (frames < kMinBufferFrames || frames > kMaxBufferFrames) return Error("Buffer frame size out of range");
  // Lock-free for readers; taken up at the next cycle.
  buffer_frames_.store(frames, std::memory_order_relaxed);
  return {};
}

// `change` runs with the I/O lock held, so it must not call methods that take it; update_device
// relies on that. Afterwards the timeline is anchored again, since the change may have altered the
// rate or the driver's zero time stamp. With nothing running there is nothing to anchor, and the
// next start does it.
void ClockDomain::with_io_paused(const std::function<void()>& change) {
  std::lock_guard lock(io_mutex_);
  change();
  if (const Device* reference = clock_reference_locked()) anchor_timeline_locked(*reference);
  for (auto& device : devices_) device->hal_anchored = false;
}

bool ClockDomain::running() const {
  std::lock_guard lock(io_mutex_);
  return any_device_running_locked();
}

UInt64 ClockDomain::next_cycle_host_time() const {
  std::lock_guard lock(io_mutex_);
  return next_cycle_host_time_locked();
}

bool ClockDomain::any_device_running_locked() const { return clock_reference_locked() != nullptr; }

Status ClockDomain::start_device_locked(Device& device) {
  const auto& d = device.description;
  // Asked before the caller raises this device's count, so it tells whether some other device
  // already keeps the timeline going.
  const bool domain_was_running = any_device_running_locked();
  const OSStatus status = (*d.driver)->StartIO(d.driver, d.object, 0);
  if (status != kAudioHardwareNoError) return Error("The plug-in refused to start I/O: " + platform::four_char_text(status));
  Boolean will_do = false;
  Boolean in_place = false;
  (void)(*d.driver)->WillDoIOOperation(d.driver, d.object, 0, kAudioServerPlugInIOOperationReadInput, &will_do, &in_place);
  device.does_read = will_do && d.input_stream != kAudioObjectUnknown;
  // Reset so that a call that leaves the output untouched cannot pass on the answer about reading
  // input.
  will_do = false;
  (void)(*d.driver)->WillDoIOOperation(d.driver, d.object, 0, kAudioServerPlugInIOOperationWriteMix, &will_do, &in_place);
  device.does_write = will_do && d.output_stream != kAudioObjectUnknown;
  // A device joining a running domain joins its timeline; the first one starts it.
  if (!domain_was_running) anchor_timeline_locked(device);
  return {};
}

void ClockDomain::stop_device_locked(Device& device) {
  const auto& d = device.description;
  (void)(*d.driver)->StopIO(d.driver, d.object, 0);
}

// The reference is the running device that was added earliest, or null when none runs. It can
// therefore change as devices start and stop.
const ClockDomain::Device* ClockDomain::clock_reference_locked() const {
  for (const auto& device : devices_) {
    if (device->running_clients > 0) return device.get();
  }
  return nullptr;
}

void ClockDomain::read_zero_time_stamp_locked(const Device& device) {
  const auto& d = device.description;
  (void)(*d.driver)->GetZeroTimeStamp(d.driver, d.object, 0, &zero_sample_time_, &zero_host_time_, &zero_seed_);
}

void ClockDomain::anchor_timeline_locked(const Device& device) {
  host_ticks_per_frame_ = device.host_ticks_per_frame;
  read_zero_time_stamp_locked(device);
  const Float64 now = static_cast<Float64>(mach_absolute_time());
  // Rounds down to a whole frame at or before now, so the first cycle is due at once. At 48 kHz
  // with a 1/1 timebase, 1,010,000 ticks after a zero stamp of sample 0 is frame 48.48, and the
  // timeline starts at 48.
  next_sample_time_ = std::floor(zero_sample_time_ + (now - static_cast<Float64>(zero_host_time_)) / host_ticks_per_frame_);
}

// Extends a straight line from the last zero time stamp, in either direction: sample times before
// the stamp give earlier host times.
Float64 ClockDomain::host_time_of_locked(Float64 sample_time) const {
  return static_cast<Float64>(zero_host_time_) + (sample_time - zero_sample_time_) * host_ticks_per_frame_;
}

UInt64 ClockDomain::next_cycle_host_time_locked() const {
  // Rounding up keeps a waiter from waking a fraction of a tick early and finding the cycle not
  // yet due.
  return static_cast<UInt64>(std::ceil(std::max(host_time_of_locked(next_sample_time_), 0.0)));
}

void ClockDomain::lock_io_rt() const noexcept {
  // The I/O thread never blocks on a control change: it waits its turn, which
  // is what "I/O paused around the change" means here.
  for (int attempt = 0; !io_mutex_.try_lock(); ++attempt) {
    if (attempt < kYieldsBeforeSleeping) {
      std::this_thread::yield();
    } else {
      clock_nanosleep(CLOCK_MONOTONIC, 0, &kPausedStep, nullptr);
    }
  }
}

void ClockDomain::run_due_cycles(UInt64 now) {
  lock_io_rt();
  // lock_io_rt has taken the lock already; the guard adopts it and releases it on return.
  std::lock_guard lock(io_mutex_, std::adopt_lock);
  if (!any_device_running_locked()) return;
  UInt64 ran = 0;
  while (next_cycle_host_time_locked() <= now) {
    // Skipping whole cycles keeps the timeline on its buffer grid. If the call begins 20.5 cycles
    // late, 8 cycles run, `behind` is floor(12.5) = 12, those 12 are skipped and counted, and one
    // more cycle runs, which leaves the next one half a cycle ahead.
    if (ran == kMaxCatchUpCycles) {
      const Float64 behind = std::floor((static_cast<Float64>(now) - host_time_of_locked(next_sample_time_)) /
                                        host_ticks_per_frame_ / buffer_frames());
      next_sample_time_ += behind * buffer_frames();
      cycles_skipped_.fetch_add(static_cast<UInt64>(behind), std::memory_order_relaxed);
    }
    run_cycle_locked();
    ++ran;
  }
}

// For each running device the input is read and given to its capture clients before the render
// clients are mixed and written. All devices use the same `now` and the reference device's time
// stamp, which keeps them in step. The caller must have checked that a device is running, as the
// reference is dereferenced.
void ClockDomain::run_cycle_locked() noexcept {
  RealtimeScope realtime;
  read_zero_time_stamp_locked(*clock_reference_locked());
  // Read once, so that a change made during the cycle cannot give its steps different sizes.
  const UInt32 frames = buffer_frames_.load(std::memory_order_relaxed);
  const Float64 now = next_sample_time_;

  for (const auto& device_pointer : devices_) {
    Device& device = *device_pointer;
    if (device.running_clients == 0) continue;
    const auto& d = device.description;
    AudioServerPlugInIOCycleInfo cycle{};
    cycle.mIOCycleCounter = cycle_counter_;
    cycle.mNominalIOBufferFrameSize = frames;
    // Input is the buffer that ended before now, output the one that starts a buffer later, each
    // moved away by its safety offset. With now = 48,000, 512 frames and offsets of 64, input
    // starts at 47,424 and output at 48,576.
    const Float64 input_time = now - frames - d.input_safety_offset;
    const Float64 output_time = now + frames + d.output_safety_offset;
    cycle.mInputTime = time_stamp(input_time, host_time_of_locked(input_time));
    cycle.mOutputTime = time_stamp(output_time, host_time_of_locked(output_time));
    cycle.mMainHostTime = time_stamp(now, host_time_of_locked(now));
    cycle.mDeviceHostTime = cycle.mMainHostTime;

    if (device.does_read) {
      constexpr UInt32 op = kAudioServerPlugInIOOperationReadInput;
      (void)(*d.driver)->BeginIOOperation(d.driver, d.object, 0, op, frames, &cycle);
      (void)(*d.driver)->DoIOOperation(d.driver, d.object, d.input_stream, 0, op, frames, &cycle,
                                       device.input.data(), nullptr);
      (void)(*d.driver)->EndIOOperation(d.driver, d.object, 0, op, frames, &cycle);
    }
    if (d.input_stream != kAudioObjectUnknown) {
      for (const auto& client : clients_) {
        if (!client->running || !client->capture || devices_[client->device].get() != &device) continue;
        device_to_client_rt(device.input.data(), d.input_channels, client->frames.data(), client->channels, frames);
        // The span points into the client's own buffer, which the next cycle overwrites, so the
        // callback has to use the data before it returns.
        client->capture({client->frames.data(), static_cast<std::size_t>(frames) * client->channels}, cycle.mInputTime);
      }
    }

    if (d.output_stream != kAudioObjectUnknown) {
      // Clients are added on top of each other, so the mix must start from silence or it would
      // still contain the previous cycle.
      std::fill_n(device.mix.begin(), static_cast<std::size_t>(frames) * d.output_channels, 0.0f);
      for (const auto& client : clients_) {
        if (!client->running || !client->render || devices_[client->device].get() != &device) continue;
        const std::span<float> out(client->frames.data(), static_cast<std::size_t>(frames) * client->channels);
        // A callback that writes only part of its buffer, or nothing, then plays silence there and
        // not its previous frames.
        std::fill(out.begin(), out.end(), 0.0f);
        client->render(out, cycle.mOutputTime);
        mix_client_into_device_rt(out.data(), client->channels, device.mix.data(), d.output_channels, frames);
      }
    }
    // Runs even if no render client is active on the device; the plug-in then receives the silence
    // filled in above.
    if (device.does_write) {
      constexpr UInt32 op = kAudioServerPlugInIOOperationWriteMix;
      (void)(*d.driver)->BeginIOOperation(d.driver, d.object, 0, op, frames, &cycle);
      (void)(*d.driver)->DoIOOperation(d.driver, d.object, d.output_stream, 0, op, frames, &cycle, device.mix.data(),
                                       nullptr);
      (void)(*d.driver)->EndIOOperation(d.driver, d.object, 0, op, frames, &cycle);
    }
  }
  // Advances by the frames actually processed, so a new buffer size moves the next cycle without a
  // gap or an overlap.
  next_sample_time_ = now + frames;
  ++cycle_counter_;
  cycles_run_.fetch_add(1, std::memory_order_relaxed);
}

Status ClockDomain::start_hal_io(std::size_t index) {
  std::lock_guard lock(io_mutex_);
  if (retired_) return Error("The device is gone");
  Device& device = *devices_.at(index);
  if (device.running_clients == 0) {
    if (Status started = start_device_locked(device); !started) return started;
  }
  ++device.running_clients;
  // The HAL may count its sample times from a new start, so the offset is worked out again at the
  // next cycle.
  device.hal_anchored = false;
  return {};
}

void ClockDomain::stop_hal_io(std::size_t index) {
  std::lock_guard lock(io_mutex_);
  Device& device = *devices_.at(index);
  // A stop without a matching start is ignored, which keeps the unsigned count from wrapping.
  // After retire() the driver is not called either.
  if (retired_ || device.running_clients == 0) return;
  if (--device.running_clients == 0) {
    stop_device_locked(device);
    // Nothing plays into the loop-back now: its silence is no gap.
    if (device.description.output_stream != kAudioObjectUnknown) loopback_primed_ = false;
  }
}

// Reads the atomic rate without the I/O lock, so it does not wait for a cycle or a control change.
Float64 ClockDomain::sample_rate_rt(std::size_t index) const noexcept {
  return devices_[index]->nominal_rate.load(std::memory_order_relaxed);
}

void ClockDomain::retire() {
  // Taking the lock waits for a HAL read or write in progress. Later ones see the flag and return
  // silence or do nothing without calling the driver.
  std::lock_guard lock(io_mutex_);
  retired_ = true;
}

// Builds the cycle info for one HAL read or write. Sample time comes from the current tick while
// the clock is driven, otherwise from the HAL's time plus the offset; host times come from this
// device's own zero time stamp, not from the domain's shared one.
void ClockDomain::hal_cycle_locked(Device& device, const AudioTimeStamp& now, UInt32 frames,
                                   AudioServerPlugInIOCycleInfo& cycle) noexcept {
  const auto& d = device.description;
  Float64 zero_sample = 0.0;
  UInt64 zero_host = 0;
  UInt64 seed = 0;
  (void)(*d.driver)->GetZeroTimeStamp(d.driver, d.object, 0, &zero_sample, &zero_host, &seed);
  const Float64 ticks = device.host_ticks_per_frame;
  auto host_of = [&](Float64 sample_time) {
    return static_cast<Float64>(zero_host) + (sample_time - zero_sample) * ticks;
  };
  Float64 plug_in_now = tick_now_;
  if (!driven_.load(std::memory_order_relaxed)) {
    // The HAL counts its cycles contiguously; fixing the offset once per
    // plug-in timeline keeps the plug-in's cycles contiguous too.
    if (!device.hal_anchored || seed != device.hal_seed) {
      // At 48 kHz with a 1/1 timebase, a zero stamp of 48,000 and a cycle 1,000,000 ticks after it
      // give plug-in time 48,048. If the HAL calls that moment 1,000, the offset is 47,048, and
      // its next cycle at 1,512 becomes 48,560.
      device.hal_offset =
          std::floor(zero_sample + (static_cast<Float64>(now.mHostTime) - static_cast<Float64>(zero_host)) / ticks) -
          now.mSampleTime;
      device.hal_seed = seed;
      device.hal_anchored = true;
    }
    plug_in_now = now.mSampleTime + device.hal_offset;
  }
  const Float64 input_time = plug_in_now - frames - d.input_safety_offset;
  const Float64 output_time = plug_in_now + frames + d.output_safety_offset;
  cycle = {};
  cycle.mIOCycleCounter = cycle_counter_++;
  cycle.mNominalIOBufferFrameSize = frames;
  cycle.mInputTime = time_stamp(input_time, host_of(input_time));
  cycle.mOutputTime = time_stamp(output_time, host_of(output_time));
  cycle.mMainHostTime = time_stamp(plug_in_now, host_of(plug_in_now));
  cycle.mDeviceHostTime = cycle.mMainHostTime;
}

void ClockDomain::hal_read_input_rt(std::size_t index, const AudioTimeStamp& now, UInt32 frames,
                                    float* frames_out) noexcept {
  lock_io_rt();
  std::lock_guard lock(io_mutex_, std::adopt_lock);
  Device& device = *devices_[index];
  const auto& d = device.description;
  frames = std::min(frames, kMaxBufferFrames);
  // The HAL may still call after the device is retired or when the plug-in does not read; it gets
  // silence so that its buffer holds no leftovers.
  if (retired_ || !device.does_read) {
    std::fill_n(frames_out, static_cast<std::size_t>(frames) * d.input_channels, 0.0f);
    return;
  }
  AudioServerPlugInIOCycleInfo cycle;
  hal_cycle_locked(device, now, frames, cycle);
  constexpr UInt32 op = kAudioServerPlugInIOOperationReadInput;
  (void)(*d.driver)->BeginIOOperation(d.driver, d.object, 0, op, frames, &cycle);
  (void)(*d.driver)->DoIOOperation(d.driver, d.object, d.input_stream, 0, op, frames, &cycle, frames_out, nullptr);
  (void)(*d.driver)->EndIOOperation(d.driver, d.object, 0, op, frames, &cycle);
  if (driven_.load(std::memory_order_relaxed)) count_loopback_gap_locked(cycle.mInputTime.mSampleTime, frames);
}

// Driven mode, after an input read: what the read found unwritten, once the
// output has caught up with the inputs since it started, is a gap in what
// plays (the loop-back hands out silence for it).
void ClockDomain::count_loopback_gap_locked(Float64 input_time, UInt32 frames) noexcept {
  const Float64 end = input_time + frames;
  if (!loopback_primed_) {
    // Counting starts once a running output has written past the end of an input read. Until then
    // silence is expected, as nothing has been played yet.
    loopback_primed_ = written_until_ >= end && std::any_of(devices_.begin(), devices_.end(), [](const auto& d) {
      return d->description.output_stream != kAudioObjectUnknown && d->running_clients > 0;
    });
    return;
  }
  if (written_until_ >= end) return;
  // If the read covers 1,000 to 1,512 and output was written up to 1,400, 112 frames are missing.
  // The limit of `frames` keeps a long pause from being counted again in full on each read.
  slips_.glitch_rt(static_cast<std::uint64_t>(std::min<Float64>(end - written_until_, frames)), 0);
}

void ClockDomain::hal_write_output_rt(std::size_t index, const AudioTimeStamp& now, UInt32 frames,
                                      const float* frames_in) noexcept {
  lock_io_rt();
  std::lock_guard lock(io_mutex_, std::adopt_lock);
  Device& device = *devices_[index];
  const auto& d = device.description;
  // device.mix, into which the frames are copied, holds no more than this.
  frames = std::min(frames, kMaxBufferFrames);
  if (retired_ || !device.does_write) return;
  AudioServerPlugInIOCycleInfo cycle;
  hal_cycle_locked(device, now, frames, cycle);
  // The plug-in works in place on a buffer it may change; the HAL's mix is not ours to change.
  std::copy_n(frames_in, static_cast<std::size_t>(frames) * d.output_channels, device.mix.begin());
  constexpr UInt32 op = kAudioServerPlugInIOOperationWriteMix;
  (void)(*d.driver)->BeginIOOperation(d.driver, d.object, 0, op, frames, &cycle);
  (void)(*d.driver)->DoIOOperation(d.driver, d.object, d.output_stream, 0, op, frames, &cycle, device.mix.data(),
                                   nullptr);
  (void)(*d.driver)->EndIOOperation(d.driver, d.object, 0, op, frames, &cycle);
  // Only moves forward, so with several outputs it keeps the furthest end written. A tick at
  // 10,240 with 512 frames and no safety offset writes 10,752 to 11,264.
  written_until_ = std::max(written_until_, cycle.mOutputTime.mSampleTime + frames);
}

// Once a call with null returns, no tick is still using the old runner, so its owner may destroy
// it. It must not be called from within a runner's cycle, because it would wait for the very tick
// it runs in.
void ClockDomain::set_cycle_runner(std::size_t index, coreaudio::CycleRunner* runner) {
  std::lock_guard runners(runners_mutex_);
  devices_.at(index)->runner.store(runner, std::memory_order_seq_cst);
  if (runner != nullptr) return;
  // A tick that loaded the old runner counted itself first: wait it out.
  for (std::uint32_t in_flight = ticks_in_flight_.load(std::memory_order_seq_cst); in_flight != 0;
       in_flight = ticks_in_flight_.load(std::memory_order_seq_cst)) {
    ticks_in_flight_.wait(in_flight, std::memory_order_seq_cst);
  }
}

Status ClockDomain::drive() {
  if (mode_ != Mode::HalDriven) return Error("Only a domain whose devices the HAL runs can be driven");
  std::lock_guard runners(runners_mutex_);
  {
    std::lock_guard lock(io_mutex_);
    if (retired_) return Error("The device is gone");
    if (driven_.load(std::memory_order_relaxed)) return Error("The clock is driven already");
    // The ticks continue the plug-in's timeline where the host clock has it
    // now, so whatever is in the loop-back keeps its place, and never go
    // back behind an earlier drive's: the timeline may have begun anew
    // since that one took its start (a first capture starting after it),
    // and the loop-back does not hand out what was written behind its
    // latest write.
    const Device& reference = *devices_.front();
    read_zero_time_stamp_locked(reference);
    // If an earlier drive ended at 96,000 and the plug-in's clock now stands at 48,048, ticking
    // starts at 96,000.
    tick_next_ = std::max(driven_until_,
                          std::floor(zero_sample_time_ + (static_cast<Float64>(mach_absolute_time()) -
                                                          static_cast<Float64>(zero_host_time_)) /
                                                             reference.host_ticks_per_frame));
    tick_now_ = tick_next_;
    written_until_ = tick_next_;
    loopback_primed_ = false;
    // Stored last, with release order, so that a tick which sees true also sees the start values
    // above.
    driven_.store(true, std::memory_order_release);
  }
  driven_output_->set_driving(true);
  // The I/O lock is released by now, but runners_mutex_ is still held, so set_cycle_runner cannot
  // withdraw a runner while it is being told.
  for (const auto& device : devices_) {
    if (coreaudio::CycleRunner* runner = device->runner.load(std::memory_order_seq_cst)) runner->pacing_changed();
  }
  return {};
}

void ClockDomain::release() {
  std::lock_guard runners(runners_mutex_);
  {
    std::lock_guard lock(io_mutex_);
    // Releasing a clock that is not driven does nothing, so it may be called more than once.
    if (!driven_.load(std::memory_order_relaxed)) return;
    // Kept as the lower bound for the start of the next drive.
    driven_until_ = tick_next_;
    driven_.store(false, std::memory_order_release);
    driven_latency_.store(0, std::memory_order_relaxed);
    // The HAL's own times count again from here, and offsets fixed before the drive may no longer
    // fit them.
    for (auto& device : devices_) device->hal_anchored = false;
  }
  driven_output_->set_driving(false);
  for (const auto& device : devices_) {
    if (coreaudio::CycleRunner* runner = device->runner.load(std::memory_order_seq_cst)) runner->pacing_changed();
  }
}

// Advances the timeline by one buffer and runs one cycle of each registered runner. The runners
// are gathered under the I/O lock and called after it is released, because their cycles come back
// through hal_read_input_rt and hal_write_output_rt, which take it.
void ClockDomain::tick_rt(UInt32 frames) noexcept {
  if (!driven_.load(std::memory_order_acquire)) return;
  frames = std::min(frames, kMaxBufferFrames);
  // Counted before any runner is loaded (seq_cst, see set_cycle_runner).
  ticks_in_flight_.fetch_add(1, std::memory_order_seq_cst);
  // A fixed array avoids allocation on this path; runners beyond its size are left out of the
  // tick.
  std::array<coreaudio::CycleRunner*, 8> order{};
  std::size_t count = 0;
  {
    lock_io_rt();
    std::lock_guard lock(io_mutex_, std::adopt_lock);
    // The reads and writes of this tick share tick_now_, so they agree on the time however long
    // they take.
    tick_now_ = tick_next_;
    tick_next_ += frames;
    // Outputs first: what their clients play this tick is in the loop-back
    // before an input reads.
    for (const bool outputs : {true, false}) {
      for (const auto& device : devices_) {
        // A device with both directions counts as an output and runs in the first pass.
        const bool is_output = device->description.output_stream != kAudioObjectUnknown;
        coreaudio::CycleRunner* runner = device->runner.load(std::memory_order_seq_cst);
        if (is_output == outputs && runner != nullptr && count < order.size()) order[count++] = runner;
      }
    }
  }
  // Each cycle takes the I/O lock itself, through the HAL's calls.
  for (std::size_t i = 0; i < count; ++i) order[i]->run_cycle_rt(frames);
  // Wakes set_cycle_runner when the last tick in flight is done.
  if (ticks_in_flight_.fetch_sub(1, std::memory_order_seq_cst) == 1) ticks_in_flight_.notify_all();
}

void ClockDomain::start_thread_if_running() {
  // Does nothing in the other modes, when the thread exists already, or when no device is running.
  if (mode_ != Mode::RealTime || thread_.joinable() || !running()) return;
  thread_stop_.store(false, std::memory_order_relaxed);
  auto thread = Thread::spawn("orvena-audioserver-io", [this] { run_thread(); });
  if (thread) thread_ = std::move(*thread);
}

void ClockDomain::stop_thread() {
  if (!thread_.joinable()) return;
  // The thread looks at the flag between cycles, so the join may last until its current sleep
  // ends.
  thread_stop_.store(true, std::memory_order_release);
  (void)thread_.join();
}

void ClockDomain::run_thread() {
  (void)request_realtime_priority(kIoThreadPriority);
  while (!thread_stop_.load(std::memory_order_acquire)) {
    run_due_cycles(mach_absolute_time());
    // Host ticks are nanoseconds of the monotonic clock (timebase 1/1).
    const UInt64 wake = next_cycle_host_time();
    // Splits nanoseconds into seconds and a rest: 1,500,000,000 becomes 1 s and 500,000,000 ns.
    timespec until{static_cast<time_t>(wake / 1'000'000'000u), static_cast<long>(wake % 1'000'000'000u)};
    // Sleeping until an absolute time keeps the length of a cycle from adding up as drift. Waking
    // early does no harm, since run_due_cycles runs nothing before it is due.
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
  }
}

}  // namespace orvena::audioserver
