/*
 * Builds input and output streams on CoreAudio audio units and runs the callbacks that carry their
 * samples. A builder configures a unit, points it at a heap-allocated callback box and hands both
 * to a StreamInner, which finish_build then starts. From there CoreAudio calls render_proc or
 * input_proc with the box, and these time-stamp the buffer and pass it to the data callback. Play,
 * pause and the device-lost listener share the StreamInner under its mutex. Teardown must stop the
 * unit before the box is freed, since the unit holds only a raw pointer to it.
 */
#include "audio-io/stream.h"

#include <algorithm>
#include <vector>

#include "audio-io/audio_unit_setup.h"
#include "audio-io/property_listener.h"
#include "platform/coreaudio/audio_hardware.h"
#include "platform/coreaudio/host_time.h"

namespace orvena::audio_io {
namespace {

// What a render or input procedure returns when it cannot time-stamp a buffer.
constexpr OSStatus kTimeConversionFailed = -1500;

// Shared by the stream procedure and the device-lost listener, which can run on different threads.
// The mutex is held during the callback, so two error reports never overlap.
struct ErrorCallbackCell {
  std::mutex mutex;
  ErrorCallback callback;
};

struct OutputCallbackBox {
  OutputDataCallback data_callback;
  std::shared_ptr<ErrorCallbackCell> error;
  SampleFormat sample_format;
  double sample_rate;
};

struct InputCallbackBox {
  InputDataCallback data_callback;
  std::shared_ptr<ErrorCallbackCell> error;
  SampleFormat sample_format;
  double sample_rate;
  // Borrowed: the StreamInner that owns this box also owns the unit and disposes of it.
  AudioUnit unit;
  // The render buffer, 8-byte aligned, sized at build for the largest buffer
  // the device allows: the I/O thread never grows it.
  std::vector<std::uint64_t> storage;
  // Holds a single buffer, enough for interleaved or mono samples; the builder refuses other
  // layouts.
  AudioBufferList buffer_list;
  UInt32 previous_frames = 0;  // the buffer size the format was last read for
  UInt32 channels = 0;
};

void report_time_failure(ErrorCallbackCell& cell, OSStatus status) {
  std::lock_guard lock(cell.mutex);
  cell.callback(StreamError::from_status(status));
}

// Output side: CoreAudio supplies the buffer and the data callback fills it. The time stamp is
// converted first, so on failure the data callback is not called and the error callback is told
// instead.
OSStatus render_proc(void* ref_con, AudioUnitRenderActionFlags*, const AudioTimeStamp* time_stamp, UInt32, UInt32,
                     AudioBufferList* io_data) {
  auto* box = static_cast<OutputCallbackBox*>(ref_con);
  AudioBuffer& buffer = io_data->mBuffers[0];
  const UInt32 channels = buffer.mNumberChannels;
  const auto callback = host_time_to_stream_instant(time_stamp->mHostTime);
  if (!callback) {
    report_time_failure(*box->error, callback.error());
    return kTimeConversionFailed;
  }
  const std::size_t samples = buffer.mDataByteSize / sample_size(box->sample_format);
  // Guards the division: with no channels the buffer counts as zero frames.
  const std::size_t frames = channels == 0 ? 0 : samples / channels;
  // The buffer is taken to play one buffer length after the callback: 480 frames at 48000 per
  // second put it 10 ms later.
  const StreamInstant playback = callback->add(frames_to_duration(frames, box->sample_rate));
  Data data(buffer.mData, samples, box->sample_format);
  box->data_callback(data, OutputCallbackInfo{*callback, playback});
  return noErr;
}

// Input side: CoreAudio only announces the frames, and the samples are pulled with AudioUnitRender
// into the box's own storage before the data callback sees them.
OSStatus input_proc(void* ref_con, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time_stamp, UInt32 bus,
                    UInt32 frames, AudioBufferList*) {
  auto* box = static_cast<InputCallbackBox*>(ref_con);
  // The format is read again only when the buffer size changes, which spares the usual callback a
  // property call.
  if (frames != box->previous_frames) {
    AudioStreamBasicDescription format{};
    UInt32 size = sizeof format;
    if (const OSStatus status =
            AudioUnitGetProperty(box->unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &format, &size);
        status != noErr) {
      return status;
    }
    if (!is_usable_read_back(format)) return kAudioUnitErr_FormatNotSupported;
    const std::size_t bytes =
        static_cast<std::size_t>(frames) * format.mChannelsPerFrame * sample_size(box->sample_format);
    // More than the device said it would ever deliver: refused rather than
    // allocated on the I/O thread.
    if (bytes > box->storage.size() * sizeof(std::uint64_t)) return kAudioUnitErr_TooManyFramesToProcess;
    // Stored only once all checks have passed, so a refused size is checked again if it comes
    // back.
    box->channels = format.mChannelsPerFrame;
    box->buffer_list.mBuffers[0].mDataByteSize = static_cast<UInt32>(bytes);
    box->previous_frames = frames;
  }
  AudioBuffer& buffer = box->buffer_list.mBuffers[0];
  // Filled in again before each render, because a render may rewrite the list: the byte size, for
  // one, comes back as what was delivered.
  buffer.mData = box->storage.data();
  buffer.mNumberChannels = box->channels;
  buffer.mDataByteSize =
      static_cast<UInt32>(static_cast<std::size_t>(frames) * box->channels * sample_size(box->sample_format));
  if (const OSStatus status = AudioUnitRender(box->unit, flags, time_stamp, bus, frames, &box->buffer_list);
      status != noErr) {
    return status;
  }
  const auto callback = host_time_to_stream_instant(time_stamp->mHostTime);
  if (!callback) {
    report_time_failure(*box->error, callback.error());
    return kTimeConversionFailed;
  }
  // The samples were gathered before the callback, so capture lies one buffer length earlier: 10
  // ms for 480 frames at 48000 per second.
  const StreamInstant capture = callback->sub(frames_to_duration(frames, box->sample_rate));
  // Uses the byte size as it stands after the render, so the callback gets the delivered samples
  // and not the requested number.
  const std::size_t samples = buffer.mDataByteSize / sample_size(box->sample_format);
  box->data_callback(Data(buffer.mData, samples, box->sample_format), InputCallbackInfo{*callback, capture});
  return noErr;
}

}  // namespace

struct StreamInner {
  std::mutex mutex;
  AudioUnit audio_unit = nullptr;
  std::unique_ptr<OutputCallbackBox> output_box;
  std::unique_ptr<InputCallbackBox> input_box;
  std::unique_ptr<PropertyListener> device_lost_listener;
  AudioDeviceID device_id = kAudioObjectUnknown;
  // True from the start because the builders start the unit before handing out the stream; play()
  // on a new stream therefore does nothing.
  bool playing = true;

  // The order matters. The unit is stopped and uninitialized first, so that no procedure uses a
  // box while it is freed, and is disposed of last. The listener can go after that: its weak
  // reference no longer locks, so a late notification returns without touching the unit.
  ~StreamInner() {
    if (audio_unit != nullptr) {
      AudioOutputUnitStop(audio_unit);
      AudioUnitUninitialize(audio_unit);
    }
    output_box.reset();
    input_box.reset();
    if (audio_unit != nullptr) AudioComponentInstanceDispose(audio_unit);
    device_lost_listener.reset();
  }
};

// The flag changes only after the unit has started, so a failed call can be repeated. Calling it
// while playing succeeds without touching the unit.
Result<void, PlayStreamError> Stream::play() {
  std::lock_guard lock(inner_->mutex);
  if (inner_->playing) return {};
  if (const OSStatus status = AudioOutputUnitStart(inner_->audio_unit); status != noErr) {
    return PlayStreamError::from_status(status);
  }
  inner_->playing = true;
  return {};
}

// Mirrors play(): already paused is success, and a failed stop leaves the stream marked as
// playing. The device-lost listener also comes through here, so the mutex must not be held by its
// caller.
Result<void, PauseStreamError> Stream::pause() {
  std::lock_guard lock(inner_->mutex);
  if (!inner_->playing) return {};
  if (const OSStatus status = AudioOutputUnitStop(inner_->audio_unit); status != noErr) {
    return PauseStreamError::from_status(status);
  }
  inner_->playing = false;
  return {};
}

bool Stream::is_playing() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->playing;
}

namespace {

// Installs the device-lost listener (non-default devices) and starts the
// unit. On failure `inner` is released with everything it holds.
Result<Stream, BuildStreamError> finish_build(const Device& device, std::shared_ptr<StreamInner> inner,
                                              std::shared_ptr<ErrorCallbackCell> error) {
  if (!device.is_default) {
    const AudioObjectPropertyAddress alive{kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
    // The stream owns the listener, which owns this closure. A strong pointer here would close a
    // cycle and the stream would never be destroyed.
    std::weak_ptr<StreamInner> weak = inner;
    auto listener = PropertyListener::create(device.audio_device_id, alive, [weak, error] {
      // The listener must not keep the stream alive: a dropped stream ignores the notification.
      std::shared_ptr<StreamInner> strong = weak.lock();
      if (!strong) return;
      (void)Stream(strong).pause();
      // Declared after `strong`, so it is released first. If the user drops the stream meanwhile,
      // `strong` is the last owner and the teardown runs here with the error mutex already free.
      std::lock_guard lock(error->mutex);
      error->callback(StreamError::device_not_available());
    });
    if (!listener) return build_error_from_status(listener.error());
    inner->device_lost_listener = std::move(*listener);
  }
  {
    // The listener is live by now and may call pause() from another thread, so the start takes the
    // same mutex.
    std::lock_guard lock(inner->mutex);
    if (const OSStatus status = AudioOutputUnitStart(inner->audio_unit); status != noErr) {
      return build_error_from_status(status);
    }
  }
  return Stream(std::move(inner));
}

// Sets a fixed buffer size on the unit when the configuration asks for one.
std::optional<BuildStreamError> apply_buffer_size(AudioUnit unit, const BufferSize& buffer_size, AudioUnitScope scope,
                                                  AudioUnitElement element) {
  // Without a fixed size the unit keeps the one it has.
  if (!buffer_size.fixed) return std::nullopt;
  auto range = buffer_frame_size_range(unit);
  if (!range) return build_error_from_status(range.error());
  // Both limits are allowed sizes. A size outside them is refused, not clamped, so the caller
  // never gets a different size silently.
  if (buffer_size.frames < range->min || buffer_size.frames > range->max) {
    return BuildStreamError::stream_config_not_supported();
  }
  const UInt32 frames = buffer_size.frames;
  if (const OSStatus status =
          AudioUnitSetProperty(unit, kAudioDevicePropertyBufferFrameSize, scope, element, &frames, sizeof frames);
      status != noErr) {
    return build_error_from_status(status);
  }
  return std::nullopt;
}

// Asks the unit which format it holds after the set, so the builders go by its answer. The output
// builder uses this purely as a check; the input builder also takes the channel count and layout
// from it.
Result<AudioStreamBasicDescription, BuildStreamError> read_back_format(AudioUnit unit, AudioUnitScope scope,
                                                                       AudioUnitElement element) {
  AudioStreamBasicDescription format{};
  UInt32 size = sizeof format;
  if (const OSStatus status = AudioUnitGetProperty(unit, kAudioUnitProperty_StreamFormat, scope, element, &format, &size);
      status != noErr) {
    return build_error_from_status(status);
  }
  if (!is_usable_read_back(format)) return build_error_from_status(kAudioUnitErr_FormatNotSupported);
  return format;
}

// Owns a unit until the stream takes it over.
struct UnitGuard {
  // Null once released, which turns the destructor into a no-op. Until then each early return of a
  // builder disposes of the unit.
  AudioUnit unit;
  ~UnitGuard() {
    if (unit != nullptr) dispose_audio_unit(unit);
  }
  AudioUnit release() { return std::exchange(unit, nullptr); }
};

}  // namespace

Result<Stream, BuildStreamError> build_output_stream_raw(const Device& device, const StreamConfig& config,
                                                         SampleFormat sample_format, OutputDataCallback data_callback,
                                                         ErrorCallback error_callback) {
  auto made = audio_unit_from_device(device, false);
  if (!made) return build_error_from_status(made.error());
  UnitGuard unit{*made};
  const AudioStreamBasicDescription description = stream_description(config, sample_format);
  // Element 0 is the output side of the unit, and its input scope is where the program feeds
  // samples in.
  if (const OSStatus status = AudioUnitSetProperty(unit.unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input,
                                                   0, &description, sizeof description);
      status != noErr) {
    return build_error_from_status(status);
  }
  if (auto failed = apply_buffer_size(unit.unit, config.buffer_size, kAudioUnitScope_Input, 0)) return *failed;
  if (auto format = read_back_format(unit.unit, kAudioUnitScope_Input, 0); !format) return format.error();

  auto error = std::make_shared<ErrorCallbackCell>();
  error->callback = std::move(error_callback);
  // On the heap because the unit keeps its raw address: moving the unique_ptr into the stream
  // later leaves the box where it is.
  auto box = std::make_unique<OutputCallbackBox>(
      OutputCallbackBox{std::move(data_callback), error, sample_format, static_cast<double>(config.sample_rate)});
  const AURenderCallbackStruct callback{render_proc, box.get()};
  if (const OSStatus status = AudioUnitSetProperty(unit.unit, kAudioUnitProperty_SetRenderCallback,
                                                   kAudioUnitScope_Input, 0, &callback, sizeof callback);
      status != noErr) {
    return build_error_from_status(status);
  }
  // Allocated before the guard lets go, so the unit still has an owner if the allocation throws.
  auto inner = std::make_shared<StreamInner>();
  inner->audio_unit = unit.release();
  inner->output_box = std::move(box);
  inner->device_id = device.audio_device_id;
  return finish_build(device, std::move(inner), std::move(error));
}

Result<Stream, BuildStreamError> build_input_stream_raw(const Device& device, const StreamConfig& config,
                                                        SampleFormat sample_format, InputDataCallback data_callback,
                                                        ErrorCallback error_callback) {
  // The device is switched before a unit is made for it, and a rate it does not offer ends the
  // build here. The output builder has no such step.
  if (auto rate = set_sample_rate(device.audio_device_id, config.sample_rate); !rate) return rate.error();
  auto made = audio_unit_from_device(device, true);
  if (!made) return build_error_from_status(made.error());
  UnitGuard unit{*made};
  const AudioStreamBasicDescription description = stream_description(config, sample_format);
  // Element 1 is the input side of the unit, and its output scope is where the program takes
  // samples out.
  if (const OSStatus status = AudioUnitSetProperty(unit.unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output,
                                                   1, &description, sizeof description);
      status != noErr) {
    return build_error_from_status(status);
  }
  if (auto failed = apply_buffer_size(unit.unit, config.buffer_size, kAudioUnitScope_Output, 1)) return *failed;
  auto format = read_back_format(unit.unit, kAudioUnitScope_Output, 1);
  if (!format) return format.error();

  // Read after apply_buffer_size, so a fixed size that was just set is the one seen here.
  UInt32 frames = 0;
  UInt32 size = sizeof frames;
  if (const OSStatus status =
          AudioUnitGetProperty(unit.unit, kAudioDevicePropertyBufferFrameSize, kAudioUnitScope_Global, 0, &frames, &size);
      status != noErr) {
    return build_error_from_status(status);
  }
  // Separate channels would need one buffer each, and the box has just one. With a single channel
  // both layouts are the same, so mono passes.
  if ((format->mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0 && format->mChannelsPerFrame >= 2) {
    return BuildStreamError::device_not_available();
  }
  // Room for the largest buffer the device allows (its current one when it
  // does not say), so a device that switches to bigger buffers while
  // running costs no allocation on the I/O thread.
  UInt32 largest_frames = frames;
  if (auto range = buffer_frame_size_range(unit.unit); range && range->known) {
    largest_frames = std::max(largest_frames, range->max);
  }
  auto error = std::make_shared<ErrorCallbackCell>();
  error->callback = std::move(error_callback);
  auto box = std::make_unique<InputCallbackBox>();
  box->data_callback = std::move(data_callback);
  box->error = error;
  box->sample_format = sample_format;
  box->sample_rate = static_cast<double>(config.sample_rate);
  box->unit = unit.unit;
  box->channels = format->mChannelsPerFrame;
  // The first callback normally brings the current size: it needs no new
  // reading of the format.
  box->previous_frames = frames;
  const std::size_t bytes = static_cast<std::size_t>(frames) * box->channels * sample_size(sample_format);
  // Takes the larger of the reported and the requested channel count, so the storage covers
  // either.
  const std::size_t capacity =
      static_cast<std::size_t>(largest_frames) * std::max<std::size_t>(box->channels, config.channels) *
      sample_size(sample_format);
  // Rounds up to whole 8-byte words: 441 mono 16-bit frames are 882 bytes, which take 111 words or
  // 888 bytes.
  box->storage.resize((capacity + 7) / 8);
  box->buffer_list.mNumberBuffers = 1;
  box->buffer_list.mBuffers[0] = {box->channels, static_cast<UInt32>(bytes), box->storage.data()};
  const AURenderCallbackStruct callback{input_proc, box.get()};
  if (const OSStatus status = AudioUnitSetProperty(unit.unit, kAudioOutputUnitProperty_SetInputCallback,
                                                   kAudioUnitScope_Global, 0, &callback, sizeof callback);
      status != noErr) {
    return build_error_from_status(status);
  }
  auto inner = std::make_shared<StreamInner>();
  inner->audio_unit = unit.release();
  inner->input_box = std::move(box);
  inner->device_id = device.audio_device_id;
  return finish_build(device, std::move(inner), std::move(error));
}

// Scales host ticks to nanoseconds by the timebase fraction, then splits off whole seconds. With a
// timebase of 125/3, 36,000,000 ticks are 1,500,000,000 ns, giving 1 second and 500,000,000 ns.
Result<StreamInstant, OSStatus> host_time_to_stream_instant(UInt64 host_time) {
  mach_timebase_info_data_t info{};
  if (const kern_return_t status = mach_timebase_info(&info); status != KERN_SUCCESS) return OSStatus{status};
  const UInt64 nanos = host_time * info.numer / info.denom;
  return StreamInstant{static_cast<std::int64_t>(nanos / 1'000'000'000), static_cast<std::uint32_t>(nanos % 1'000'000'000)};
}

}  // namespace orvena::audio_io
