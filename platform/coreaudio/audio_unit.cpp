/*
 * Implements output units on top of the HAL's devices, converting between client formats and the
 * device's float frames. A client finds a component, creates an instance, sets its device, formats
 * and callbacks, initialises it and starts it. start() copies the settings into the `_rt` fields
 * and attaches the unit to the device's I/O. From then on cycle_rt runs per cycle: it calls the
 * input callback, inside which AudioUnitRender hands out the captured frames, and then the render
 * callback. Control calls take the unit's mutex and the cycle does not, so the unit's own settings
 * are refused while it runs.
 */
#include "platform/coreaudio/audio_unit.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/coreaudio/audio_hardware.h"
#include "platform/coreaudio/detail/hal.h"
#include "platform/coreaudio/detail/sample_codec.h"

using orvena::coreaudio::detail::Hal;
using orvena::coreaudio::detail::SampleCodec;

struct AudioComponentObject {
  AudioComponentDescription description;
};

namespace {

// The handles clients receive are addresses of these elements, so the array's order is the search
// order and an index can be recovered by pointer subtraction.
AudioComponentObject g_components[] = {
    {{kAudioUnitType_Output, kAudioUnitSubType_HALOutput, kAudioUnitManufacturer_Apple, 0, 0}},
    {{kAudioUnitType_Output, kAudioUnitSubType_DefaultOutput, kAudioUnitManufacturer_Apple, 0, 0}},
};

std::atomic<std::size_t> g_live_units{0};
// Counts reads made from a unit's own input callback, including those that are refused.
std::atomic<std::size_t> g_callback_property_reads{0};

// The unit whose input callback runs on this I/O thread: its client reads the
// input format there without taking the unit's lock (which a concurrent stop
// holds while it waits for this very cycle).
thread_local const AudioUnitObject* t_unit_in_callback = nullptr;

// The scopes cross over: a client feeds the output bus through its input scope and takes captured
// sound from the input bus through its output scope. The opposite scope of a bus is the device's
// side.
constexpr UInt32 kOutputBus = 0;
constexpr UInt32 kInputBus = 1;

// The unit's formats before a client sets its own.
constexpr AudioStreamBasicDescription kInitialClientFormat{
    44100.0, kAudioFormatLinearPCM, kAudioFormatFlagsNativeFloatPacked, 8, 1, 8, 2, 32, 0};

// Used for properties the unit does not handle itself and passes on to the device; scopes other
// than input and output become global.
AudioObjectPropertyScope device_scope(AudioUnitScope scope) {
  switch (scope) {
    case kAudioUnitScope_Input:
      return kAudioObjectPropertyScopeInput;
    case kAudioUnitScope_Output:
      return kAudioObjectPropertyScopeOutput;
    default:
      return kAudioObjectPropertyScopeGlobal;
  }
}

// Zero in a search description is a wildcard: with only the type set to output, both components
// match.
bool matches(OSType wanted, OSType actual) { return wanted == 0 || wanted == actual; }

}  // namespace

// A HAL output unit. Properties and start/stop are serialised by `mutex`; the
// I/O thread reads only what start() fixed and the callbacks it was given.
struct AudioUnitObject final : orvena::coreaudio::detail::IoClient {
  // Only the default output unit gets a device on creation. The default is read once, so a later
  // change of it does not move the unit. Other units stay without a device, and cannot start,
  // until CurrentDevice is set.
  explicit AudioUnitObject(OSType sub_type) : subtype(sub_type) {
    if (subtype == kAudioUnitSubType_DefaultOutput) {
      AudioObjectPropertyAddress address{kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal,
                                         kAudioObjectPropertyElementMain};
      UInt32 size = sizeof device;
      if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, &device) != 0) {
        device = kAudioObjectUnknown;
      }
    }
    ++g_live_units;
  }
  ~AudioUnitObject() override { --g_live_units; }

  OSStatus get_property(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, void* data,
                        UInt32* size, bool size_only);
  OSStatus set_property(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, const void* data,
                        UInt32 size);
  OSStatus start();
  OSStatus stop();
  OSStatus render_input_rt(UInt32 bus, UInt32 frames, AudioBufferList* io_data) noexcept;

  // These report what start() decided, not the client's settings: a direction that was enabled but
  // that the device lacks can be off here.
  bool wants_input() const noexcept override { return input_enabled_rt; }
  bool renders_output() const noexcept override { return output_enabled_rt; }
  void cycle_rt(const AudioTimeStamp& time, UInt32 frames, const float* input, UInt32 input_channels,
                float* output_mix, UInt32 output_channels) noexcept override;

  const OSType subtype;
  std::mutex mutex;
  bool initialized = false;
  bool input_enabled = false;
  // Output starts enabled and input disabled, so a capturing client has to enable input itself.
  bool output_enabled = true;
  AudioDeviceID device = kAudioObjectUnknown;
  AudioStreamBasicDescription output_client_format = kInitialClientFormat;  // input scope, bus 0
  AudioStreamBasicDescription input_client_format = kInitialClientFormat;   // output scope, bus 1
  AURenderCallbackStruct render_callback{};
  AURenderCallbackStruct input_callback{};
  bool running = false;
  // The device start() attached to, kept so that stop() detaches from the same one.
  AudioDeviceID running_device = kAudioObjectUnknown;

  // Fixed by start() for the I/O thread.
  bool input_enabled_rt = false;
  bool output_enabled_rt = false;
  SampleCodec output_codec_rt = SampleCodec::kFloat32;
  SampleCodec input_codec_rt = SampleCodec::kFloat32;
  AudioStreamBasicDescription output_format_rt{};
  AudioStreamBasicDescription input_format_rt{};
  AURenderCallbackStruct render_callback_rt{};
  AURenderCallbackStruct input_callback_rt{};
  // The largest cycle the device announces; render_buffer is sized from it so that a cycle needs
  // no allocation.
  UInt32 max_frames_rt = 0;
  std::vector<unsigned char> render_buffer;
  // This cycle's captured device frames, for AudioUnitRender inside the input callback.
  const float* cycle_input = nullptr;
  UInt32 cycle_input_channels = 0;
  UInt32 cycle_frames = 0;
};

namespace {

// The size is taken by value, so the number of bytes written is not reported back; use it only for
// values of fixed size.
OSStatus read_device_value(AudioDeviceID device, AudioObjectPropertySelector selector, void* data, UInt32 size) {
  AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  return AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, data);
}

}  // namespace

// Call with the mutex held. Serves both the size query and the read: with `size_only` set, `data`
// may be null and only `*size` is written.
OSStatus AudioUnitObject::get_property(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                                       void* data, UInt32* size, bool size_only) {
  auto give = [&](const void* value, UInt32 value_size) -> OSStatus {
    if (size_only) {
      *size = value_size;
      return noErr;
    }
    // A buffer that is too small fails before anything is copied, for example 2 bytes for a
    // UInt32. A larger one is accepted and `*size` is lowered to the bytes written.
    if (*size < value_size) return kAudioUnitErr_InvalidPropertyValue;
    std::memcpy(data, value, value_size);
    *size = value_size;
    return noErr;
  };
  switch (id) {
    case kAudioOutputUnitProperty_CurrentDevice:
      return give(&device, sizeof device);
    case kAudioOutputUnitProperty_IsRunning: {
      const UInt32 value = running ? 1 : 0;
      return give(&value, sizeof value);
    }
    case kAudioOutputUnitProperty_EnableIO: {
      if (scope == kAudioUnitScope_Input && element == kInputBus) {
        const UInt32 value = input_enabled ? 1 : 0;
        return give(&value, sizeof value);
      }
      if (scope == kAudioUnitScope_Output && element == kOutputBus) {
        const UInt32 value = output_enabled ? 1 : 0;
        return give(&value, sizeof value);
      }
      return kAudioUnitErr_InvalidScope;
    }
    case kAudioUnitProperty_StreamFormat: {
      // The two client sides come from the unit's own fields; 40 is the size of an
      // AudioStreamBasicDescription.
      if (scope == kAudioUnitScope_Input && element == kOutputBus) return give(&output_client_format, 40);
      if (scope == kAudioUnitScope_Output && element == kInputBus) return give(&input_client_format, 40);
      // With the client sides answered above, the rest is about the device, so it needs one of the
      // two buses and a device to ask.
      if (element > kInputBus) return kAudioUnitErr_InvalidElement;
      if (device == kAudioObjectUnknown) return kAudioUnitErr_NoConnection;
      // The device side of a bus: the device's own format.
      AudioObjectPropertyAddress address{kAudioDevicePropertyStreamFormat,
                                         element == kInputBus ? kAudioObjectPropertyScopeInput
                                                              : kAudioObjectPropertyScopeOutput,
                                         kAudioObjectPropertyElementMain};
      if (size_only) {
        *size = 40;
        return noErr;
      }
      return AudioObjectGetPropertyData(device, &address, 0, nullptr, size, data);
    }
    case kAudioUnitProperty_SetRenderCallback:
    case kAudioOutputUnitProperty_SetInputCallback:
      return kAudioUnitErr_InvalidProperty;  // write-only
    default: {
      // Other ids are used as selectors on the current device, so a client can read device
      // properties through the unit.
      if (device == kAudioObjectUnknown) return kAudioUnitErr_NoConnection;
      AudioObjectPropertyAddress address{id, device_scope(scope), kAudioObjectPropertyElementMain};
      if (size_only) return AudioObjectGetPropertyDataSize(device, &address, 0, nullptr, size);
      return AudioObjectGetPropertyData(device, &address, 0, nullptr, size, data);
    }
  }
}

// Call with the mutex held. The unit's own settings are refused while running: the I/O thread
// works on the copies made by start(), so a change would have no effect before the next start.
OSStatus AudioUnitObject::set_property(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                                       const void* data, UInt32 size) {
  if (data == nullptr) return kAudio_ParamError;
  switch (id) {
    case kAudioOutputUnitProperty_CurrentDevice: {
      if (size < sizeof(AudioDeviceID)) return kAudioUnitErr_InvalidPropertyValue;
      if (running) return kAudioUnitErr_CannotDoInCurrentContext;
      AudioDeviceID wanted;
      // Copied instead of read through a cast, since the caller's bytes need not be aligned for
      // the type.
      std::memcpy(&wanted, data, sizeof wanted);
      UInt32 alive = 0;
      // Both a failed query and a zero answer refuse the device: an unplugged device may still
      // answer, but with zero.
      if (read_device_value(wanted, kAudioDevicePropertyDeviceIsAlive, &alive, sizeof alive) != noErr || alive == 0) {
        return kAudioHardwareBadDeviceError;
      }
      device = wanted;
      return noErr;
    }
    case kAudioOutputUnitProperty_EnableIO: {
      if (size < sizeof(UInt32)) return kAudioUnitErr_InvalidPropertyValue;
      if (running) return kAudioUnitErr_CannotDoInCurrentContext;
      UInt32 value;
      std::memcpy(&value, data, sizeof value);
      if (scope == kAudioUnitScope_Input && element == kInputBus) {
        // The default output unit has no input bus.
        if (subtype == kAudioUnitSubType_DefaultOutput && value != 0) return kAudioUnitErr_InvalidProperty;
        input_enabled = value != 0;
        return noErr;
      }
      if (scope == kAudioUnitScope_Output && element == kOutputBus) {
        output_enabled = value != 0;
        return noErr;
      }
      return kAudioUnitErr_InvalidScope;
    }
    case kAudioUnitProperty_StreamFormat: {
      if (size < sizeof(AudioStreamBasicDescription)) return kAudioUnitErr_InvalidPropertyValue;
      if (running) return kAudioUnitErr_CannotDoInCurrentContext;
      AudioStreamBasicDescription format;
      std::memcpy(&format, data, sizeof format);
      SampleCodec codec;
      // Checked before the scope, so an unsupported format is reported as such even for a device
      // side. As only formats with a codec are ever stored, start() can ignore the result of
      // codec_for.
      if (!orvena::coreaudio::detail::codec_for(format, &codec)) return kAudioUnitErr_FormatNotSupported;
      if (scope == kAudioUnitScope_Input && element == kOutputBus) {
        output_client_format = format;
        return noErr;
      }
      if (scope == kAudioUnitScope_Output && element == kInputBus) {
        input_client_format = format;
        return noErr;
      }
      // The device sides follow the device.
      return kAudioUnitErr_InvalidScope;
    }
    case kAudioUnitProperty_SetRenderCallback:
    case kAudioOutputUnitProperty_SetInputCallback: {
      // Both callbacks are set here, whatever scope and bus are given. A struct with a null
      // inputProc switches the callback off, because cycle_rt skips it.
      if (size < sizeof(AURenderCallbackStruct)) return kAudioUnitErr_InvalidPropertyValue;
      if (running) return kAudioUnitErr_CannotDoInCurrentContext;
      AURenderCallbackStruct callback;
      std::memcpy(&callback, data, sizeof callback);
      (id == kAudioUnitProperty_SetRenderCallback ? render_callback : input_callback) = callback;
      return noErr;
    }
    case kAudioOutputUnitProperty_IsRunning:
      return kAudioUnitErr_InvalidProperty;
    default: {
      // Passed on even while the unit runs, since the device and not the unit holds the value.
      if (device == kAudioObjectUnknown) return kAudioUnitErr_NoConnection;
      AudioObjectPropertyAddress address{id, device_scope(scope), kAudioObjectPropertyElementMain};
      return AudioObjectSetPropertyData(device, &address, 0, nullptr, size, data);
    }
  }
}

// Call with the mutex held. The steps that can fail come before `running` is set, so a failed
// start leaves the unit stopped, and the next attempt fills the `_rt` fields again. Starting a
// running unit succeeds and changes nothing.
OSStatus AudioUnitObject::start() {
  if (!initialized) return kAudioUnitErr_Uninitialized;
  if (running) return noErr;
  if (device == kAudioObjectUnknown) return kAudioUnitErr_NoConnection;
  UInt32 alive = 0;
  // The device was alive when it was chosen but may have gone since, so it is asked again.
  if (read_device_value(device, kAudioDevicePropertyDeviceIsAlive, &alive, sizeof alive) != noErr || alive == 0) {
    return kAudioHardwareBadDeviceError;
  }
  Float64 device_rate = 0.0;
  if (const OSStatus status = read_device_value(device, kAudioDevicePropertyNominalSampleRate, &device_rate,
                                                sizeof device_rate);
      status != noErr) {
    return status;
  }
  orvena::coreaudio::DeviceIo* io = Hal::active().device_io(device);
  if (io == nullptr) return kAudioHardwareBadDeviceError;
  // A device without outputs merely turns output off, while input asked of a device without inputs
  // fails the start. As output is enabled by default, a capturing client can start on a microphone
  // without disabling it first.
  input_enabled_rt = input_enabled && io->input_channels() > 0;
  output_enabled_rt = output_enabled && io->output_channels() > 0;
  if (input_enabled && io->input_channels() == 0) return kAudioUnitErr_NoConnection;
  // Rates have to be equal because the unit does not resample. A client that keeps the initial
  // 44100 Hz format on a 48000 Hz device is refused here. A direction that is off is not compared.
  if ((input_enabled_rt && input_client_format.mSampleRate != device_rate) ||
      (output_enabled_rt && output_client_format.mSampleRate != device_rate)) {
    return kAudioUnitErr_FormatNotSupported;
  }
  (void)orvena::coreaudio::detail::codec_for(output_client_format, &output_codec_rt);
  (void)orvena::coreaudio::detail::codec_for(input_client_format, &input_codec_rt);
  output_format_rt = output_client_format;
  input_format_rt = input_client_format;
  render_callback_rt = render_callback;
  input_callback_rt = input_callback;
  max_frames_rt = io->max_buffer_frames();
  // Room for the largest cycle: 512 frames of 8 bytes need 4096 bytes.
  render_buffer.assign(static_cast<std::size_t>(max_frames_rt) * output_client_format.mBytesPerFrame, 0);
  orvena::coreaudio::DeviceIo* attached = nullptr;
  // Attaching comes last, because cycles may begin from here on and they read the fields filled
  // above without a lock.
  if (const OSStatus status = Hal::active().attach_io(device, *this, &attached); status != noErr) return status;
  running = true;
  running_device = device;
  return noErr;
}

// Call with the mutex held. Detaching waits for a cycle in flight, so once this returns the I/O
// thread no longer uses the unit. Stopping a stopped unit succeeds.
OSStatus AudioUnitObject::stop() {
  if (!running) return noErr;
  Hal::active().detach_io(running_device, *this);
  running = false;
  return noErr;
}

// Runs on the I/O thread without the mutex, using only the `_rt` fields and the buffer prepared by
// start(). Input comes before output, so a client can play what it captured in the same cycle.
void AudioUnitObject::cycle_rt(const AudioTimeStamp& time, UInt32 frames, const float* input, UInt32 input_channels,
                               float* output_mix, UInt32 output_channels) noexcept {
  if (input_enabled_rt && input_callback_rt.inputProc != nullptr) {
    // The captured frames are lent for the length of the callback. Clearing the pointer afterwards
    // makes a later AudioUnitRender fail instead of reading a buffer that is no longer this
    // cycle's.
    cycle_input = input;
    cycle_input_channels = input_channels;
    cycle_frames = frames;
    AudioUnitRenderActionFlags flags = 0;
    // Marks this thread as being inside the unit's callback, so that AudioUnitGetProperty skips
    // the mutex. It is cleared right after the call, so later reads on this thread take the lock
    // again.
    t_unit_in_callback = this;
    (void)input_callback_rt.inputProc(input_callback_rt.inputProcRefCon, &flags, &time, kInputBus, frames, nullptr);
    t_unit_in_callback = nullptr;
    cycle_input = nullptr;
  }
  if (output_enabled_rt && render_callback_rt.inputProc != nullptr) {
    const UInt32 bytes = frames * output_format_rt.mBytesPerFrame;
    // Cleared on each cycle, so frames the callback leaves unwritten are silent instead of
    // repeating the previous cycle.
    std::fill_n(render_buffer.begin(), bytes, 0);
    AudioBufferList list{};
    list.mNumberBuffers = 1;
    list.mBuffers[0] = {output_format_rt.mChannelsPerFrame, bytes, render_buffer.data()};
    AudioUnitRenderActionFlags flags = 0;
    const OSStatus status = render_callback_rt.inputProc(render_callback_rt.inputProcRefCon, &flags, &time,
                                                         kOutputBus, frames, &list);
    // A failed render plays silence, as the platform's output unit does.
    if (status == noErr) {
      // The callback may lower the byte size to say it rendered less: 2048 bytes at 8 per frame
      // are 256 of 512 frames. The minimum keeps a raised size from reading beyond this cycle's
      // frames.
      const UInt32 rendered = std::min(frames, list.mBuffers[0].mDataByteSize / output_format_rt.mBytesPerFrame);
      orvena::coreaudio::detail::decode_frames_add_rt(render_buffer.data(), output_format_rt, output_codec_rt,
                                                      rendered, output_mix, output_channels);
    }
  }
}

// Converts the frames lent by cycle_rt into the client's input format. They are not consumed, so a
// second call in the same callback yields the same frames.
OSStatus AudioUnitObject::render_input_rt(UInt32 bus, UInt32 frames, AudioBufferList* io_data) noexcept {
  // Null outside the input callback, so a call from elsewhere ends here.
  if (cycle_input == nullptr) return kAudioUnitErr_CannotDoInCurrentContext;
  if (bus != kInputBus) return kAudioUnitErr_InvalidElement;
  // The whole cycle has to be taken at once, since no read position is kept: in a cycle of 512
  // frames, a request for 256 is refused just like one for 1024.
  if (frames != cycle_frames) return kAudioUnitErr_TooManyFramesToProcess;
  if (io_data == nullptr || io_data->mNumberBuffers < 1 || io_data->mBuffers[0].mData == nullptr) {
    return kAudio_ParamError;
  }
  const UInt32 bytes = frames * input_format_rt.mBytesPerFrame;
  // At 8 bytes per frame, 480 frames need 3840 bytes. A smaller buffer fails before anything is
  // written; a larger one is accepted and its size is set to 3840 below.
  if (io_data->mBuffers[0].mDataByteSize < bytes) return kAudio_ParamError;
  orvena::coreaudio::detail::encode_frames_rt(cycle_input, cycle_input_channels, frames, input_format_rt,
                                              input_codec_rt, io_data->mBuffers[0].mData);
  io_data->mBuffers[0].mDataByteSize = bytes;
  io_data->mBuffers[0].mNumberChannels = input_format_rt.mChannelsPerFrame;
  return noErr;
}

// Pass null to begin and the previous result to go on; null comes back when no further component
// matches.
AudioComponent AudioComponentFindNext(AudioComponent component, const AudioComponentDescription* description) {
  if (description == nullptr) return nullptr;
  std::size_t start = 0;
  // The handle must be one returned by this function, because the subtraction is only defined
  // within the array. The first component gives 0 + 1, so the search resumes at the second.
  if (component != nullptr) start = static_cast<std::size_t>(component - g_components) + 1;
  for (std::size_t i = start; i < std::size(g_components); ++i) {
    const AudioComponentDescription& d = g_components[i].description;
    if (matches(description->componentType, d.componentType) &&
        matches(description->componentSubType, d.componentSubType) &&
        matches(description->componentManufacturer, d.componentManufacturer)) {
      return &g_components[i];
    }
  }
  return nullptr;
}

// The caller owns the new unit and has to give it back through AudioComponentInstanceDispose. Of
// the description, only the sub type is handed to the unit.
OSStatus AudioComponentInstanceNew(AudioComponent component, AudioComponentInstance* out_instance) {
  if (component == nullptr || out_instance == nullptr) return kAudio_ParamError;
  *out_instance = new AudioUnitObject(component->description.componentSubType);
  return noErr;
}

OSStatus AudioComponentInstanceDispose(AudioComponentInstance instance) {
  if (instance == nullptr) return kAudio_ParamError;
  {
    // The unit is stopped first, so no cycle can still use it when it is deleted. The lock's block
    // ends before the delete, since a mutex must not be unlocked after its destruction.
    std::lock_guard lock(instance->mutex);
    (void)instance->stop();
  }
  delete instance;
  return noErr;
}

OSStatus AudioUnitInitialize(AudioUnit unit) {
  if (unit == nullptr) return kAudio_ParamError;
  std::lock_guard lock(unit->mutex);
  // No device is touched here; this only satisfies the check at the top of start().
  unit->initialized = true;
  return noErr;
}

// Stops a running unit before clearing the flag, so a unit is never running while uninitialised.
OSStatus AudioUnitUninitialize(AudioUnit unit) {
  if (unit == nullptr) return kAudio_ParamError;
  std::lock_guard lock(unit->mutex);
  (void)unit->stop();
  unit->initialized = false;
  return noErr;
}

OSStatus AudioUnitGetPropertyInfo(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope,
                                  AudioUnitElement element, UInt32* out_size, Boolean* out_writable) {
  if (unit == nullptr) return kAudio_ParamError;
  std::lock_guard lock(unit->mutex);
  UInt32 size = 0;
  const OSStatus status = unit->get_property(id, scope, element, nullptr, &size, true);
  // The two callback properties cannot be read, so get_property refuses them. They can be set,
  // though, so that refusal is ignored and their size is filled in below.
  if (status != noErr && id != kAudioUnitProperty_SetRenderCallback && id != kAudioOutputUnitProperty_SetInputCallback) {
    return status;
  }
  if (id == kAudioUnitProperty_SetRenderCallback || id == kAudioOutputUnitProperty_SetInputCallback) {
    size = sizeof(AURenderCallbackStruct);
  }
  // Either output may be null if the caller does not want it.
  if (out_size != nullptr) *out_size = size;
  if (out_writable != nullptr) *out_writable = id != kAudioOutputUnitProperty_IsRunning;
  return noErr;
}

OSStatus AudioUnitGetProperty(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                              void* out_data, UInt32* io_size) {
  if (unit == nullptr || out_data == nullptr || io_size == nullptr) return kAudio_ParamError;
  // Holds only for the unit whose callback is running on this thread; reading another unit from
  // there takes that unit's mutex as usual.
  if (t_unit_in_callback == unit) {
    // Relaxed is enough for a plain count that orders no other data.
    g_callback_property_reads.fetch_add(1, std::memory_order_relaxed);
    // Inside the unit's own input callback: only the running input format is answered.
    if (id != kAudioUnitProperty_StreamFormat || scope != kAudioUnitScope_Output || element != kInputBus) {
      return kAudioUnitErr_CannotDoInCurrentContext;
    }
    if (*io_size < sizeof(AudioStreamBasicDescription)) return kAudioUnitErr_InvalidPropertyValue;
    // Read without the mutex: start() wrote this copy before attaching, and it does not change
    // while the unit runs.
    std::memcpy(out_data, &unit->input_format_rt, sizeof(AudioStreamBasicDescription));
    *io_size = sizeof(AudioStreamBasicDescription);
    return noErr;
  }
  std::lock_guard lock(unit->mutex);
  return unit->get_property(id, scope, element, out_data, io_size, false);
}

OSStatus AudioUnitSetProperty(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                              const void* data, UInt32 size) {
  if (unit == nullptr) return kAudio_ParamError;
  std::lock_guard lock(unit->mutex);
  return unit->set_property(id, scope, element, data, size);
}

// The flags and the time stamp are ignored, because the frames are always those of the current
// cycle.
OSStatus AudioUnitRender(AudioUnit unit, AudioUnitRenderActionFlags*, const AudioTimeStamp*,
                         UInt32 in_output_bus_number, UInt32 in_number_frames, AudioBufferList* io_data) {
  if (unit == nullptr) return kAudio_ParamError;
  // Called on the I/O thread inside the unit's input callback: no lock.
  return unit->render_input_rt(in_output_bus_number, in_number_frames, io_data);
}

OSStatus AudioOutputUnitStart(AudioUnit unit) {
  if (unit == nullptr) return kAudio_ParamError;
  std::lock_guard lock(unit->mutex);
  return unit->start();
}

// The mutex stays held while the cycle in flight ends, so other control calls on this unit wait
// until the stop is complete.
OSStatus AudioOutputUnitStop(AudioUnit unit) {
  if (unit == nullptr) return kAudio_ParamError;
  std::lock_guard lock(unit->mutex);
  return unit->stop();
}

namespace orvena::coreaudio {
// The count covers units created and not yet disposed of, whether running or not.
std::size_t live_audio_units() { return g_live_units.load(); }
std::size_t property_reads_in_callbacks() { return g_callback_property_reads.load(std::memory_order_relaxed); }
}  // namespace orvena::coreaudio
