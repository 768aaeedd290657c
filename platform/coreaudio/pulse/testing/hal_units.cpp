/*
 * Finds HAL devices by name, direction or default, and runs HAL output units that record from one
 * or play into one. Both classes build their unit with make_unit, give it a float format at the
 * device's nominal rate and install a static callback with `this` as its context; nothing flows
 * until start(). The capture callback shares its samples, count and first-frame date with the
 * reading methods under one mutex, while the render callback alone moves the playing position. The
 * destructors stop the unit before the members its callback uses are destroyed.
 */
#include "platform/coreaudio/pulse/testing/hal_units.h"

#include <array>
#include <string>

#include "platform/coreaudio/audio_hardware.h"
#include "platform/coreaudio/host_time.h"
#include "platform/corefoundation/cf_string.h"

namespace orvena::coreaudio::pulse::testing {
namespace {

// Interleaved packed floats, one frame per packet: two channels make 8 bytes per packet and per
// frame, at 32 bits per channel.
AudioStreamBasicDescription float_format(Float64 rate, UInt32 channels) {
  return {rate, kAudioFormatLinearPCM, kAudioFormatFlagsNativeFloatPacked, 4 * channels, 1, 4 * channels,
          channels, 32, 0};
}

// A query that fails leaves the rate at 0, which on_input checks for before it divides by it.
Float64 nominal_rate(AudioObjectID device) {
  const AudioObjectPropertyAddress address{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  Float64 rate = 0.0;
  UInt32 size = sizeof rate;
  AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &rate);
  return rate;
}

AudioUnit make_unit(AudioObjectID device, bool input) {
  const AudioComponentDescription description{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                                              kAudioUnitManufacturer_Apple, 0, 0};
  AudioUnit unit = nullptr;
  if (AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &description), &unit) != 0) return nullptr;
  AudioUnitInitialize(unit);
  if (input) {
    const UInt32 on = 1;
    const UInt32 off = 0;
    // On a HAL output unit, element 1 is the device's input and element 0 its output. Output is on
    // and input off by default, so a capturing unit needs both switched; a playing unit keeps the
    // defaults.
    AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, &on, 4);
    AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, &off, 4);
  }
  // Set after the direction switches, so that a device with input alone is given to a unit whose
  // output is already off.
  AudioUnitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &device, 4);
  return unit;
}


std::vector<AudioObjectID> hal_devices() {
  const AudioObjectPropertyAddress list{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                        kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &list, 0, nullptr, &size);
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  AudioObjectGetPropertyData(kAudioObjectSystemObject, &list, 0, nullptr, &size, ids.data());
  // The second call writes back how many bytes it filled, which is less than asked for when a
  // device went away between the two calls: room for 12 bytes with 8 filled leaves two ids.
  ids.resize(size / sizeof(AudioObjectID));
  return ids;
}

std::string name_of(AudioObjectID device) {
  const AudioObjectPropertyAddress address{kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  CFStringRef text = nullptr;
  UInt32 size = sizeof text;
  if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &text) != 0 || text == nullptr) return "";
  std::array<char, 512> buffer{};
  CFStringGetCString(text, buffer.data(), buffer.size(), kCFStringEncodingUTF8);
  // The name property hands its caller a reference, so it is released here once the text is copied
  // out.
  CFRelease(text);
  return buffer.data();
}

}  // namespace

AudioObjectID find_hal_device(const std::string& name, bool input) {
  const AudioObjectPropertyAddress streams{kAudioDevicePropertyStreams,
                                           input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput,
                                           kAudioObjectPropertyElementMain};
  for (AudioObjectID id : hal_devices()) {
    UInt32 size = 0;
    // The size alone tells whether the device has streams in this direction, so the list itself is
    // not fetched. A device of the right name that only works the other way is passed over, and
    // the search goes on to a later one of the same name.
    if (AudioObjectGetPropertyDataSize(id, &streams, 0, nullptr, &size) != 0 || size == 0) continue;
    if (name_of(id) == name) return id;
  }
  return kAudioObjectUnknown;
}

AudioObjectID default_hal_device(bool input) {
  const AudioObjectPropertyAddress address{
      input ? kAudioHardwarePropertyDefaultInputDevice : kAudioHardwarePropertyDefaultOutputDevice,
      kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  // Stays unknown when the query fails.
  AudioObjectID id = kAudioObjectUnknown;
  UInt32 size = sizeof id;
  AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, &id);
  return id;
}

std::vector<std::string> hal_device_names() {
  std::vector<std::string> names;
  for (AudioObjectID id : hal_devices()) names.push_back(name_of(id));
  return names;
}

AudioUnit make_input_unit(AudioObjectID device, UInt32 channels, AURenderCallbackStruct callback) {
  AudioUnit unit = make_unit(device, true);
  if (unit == nullptr) return nullptr;
  const AudioStreamBasicDescription format = float_format(nominal_rate(device), channels);
  // The output scope of element 1 is the side that faces the program. The rate is the device's own
  // because the unit does not convert the sample rate of its input.
  AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &format, sizeof format);
  // This callback only announces that frames are there and brings no data; the receiver fetches
  // them with AudioUnitRender, as on_input does.
  AudioUnitSetProperty(unit, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0, &callback,
                       sizeof callback);
  return unit;
}

void dispose_unit(AudioUnit unit) {
  if (unit == nullptr) return;
  AudioOutputUnitStop(unit);
  AudioUnitUninitialize(unit);
  AudioComponentInstanceDispose(unit);
}

HalCapture::HalCapture(AudioObjectID device, UInt32 channels)
    : unit_(make_input_unit(device, channels, {&HalCapture::on_input, this})),
      channels_(channels),
      rate_(nominal_rate(device)) {
  // Room for 8192 frames, which is 16384 floats for two channels. on_input renders into it without
  // resizing it, so a callback must not bring more frames than that.
  buffer_.resize(8192 * channels);
}

HalCapture::~HalCapture() { dispose_unit(unit_); }

OSStatus HalCapture::start() { return AudioOutputUnitStart(unit_); }
OSStatus HalCapture::stop() { return AudioOutputUnitStop(unit_); }

std::vector<float> HalCapture::samples() const {
  std::lock_guard lock(mutex_);
  return samples_;
}

std::optional<std::uint64_t> HalCapture::first_frame_ns() const {
  std::lock_guard lock(mutex_);
  return first_frame_ns_;
}

std::size_t HalCapture::callbacks() const {
  std::lock_guard lock(mutex_);
  return callbacks_;
}

OSStatus HalCapture::on_input(void* data, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time, UInt32 bus,
                              UInt32 frames, AudioBufferList*) {
  auto& self = *static_cast<HalCapture*>(data);
  AudioBufferList list{1, {{self.channels_, static_cast<UInt32>(frames * self.channels_ * sizeof(float)),
                            self.buffer_.data()}}};
  // Rendered before the lock is taken, so readers are held up only while the samples are appended.
  // A render that fails returns early and leaves the samples, the count and the date as they were.
  const OSStatus status = AudioUnitRender(self.unit_, flags, time, bus, frames, &list);
  if (status != 0) return status;
  std::lock_guard lock(self.mutex_);
  self.samples_.insert(self.samples_.end(), self.buffer_.begin(), self.buffer_.begin() + frames * self.channels_);
  // As the recorders of test_streams.h: the frames handed over now end now,
  // whatever time line the device keeps; the earliest date is the best.
  if (self.rate_ > 0.0) {
    const auto frames_so_far = static_cast<double>(self.samples_.size() / self.channels_);
    // Now, less the playing time of everything captured so far. At 48000 Hz, 480 frames in hand at
    // 100 ms date the first frame to 90 ms; 960 frames at 111 ms would say 91 ms, a callback that
    // ran late, so 90 ms is kept.
    const std::uint64_t first =
        HostClock::instance().now_ns() - static_cast<std::uint64_t>(frames_so_far * 1e9 / self.rate_);
    if (!self.first_frame_ns_ || first < *self.first_frame_ns_) self.first_frame_ns_ = first;
  }
  ++self.callbacks_;
  return 0;
}

HalRender::HalRender(AudioObjectID device, UInt32 channels, std::vector<float> signal)
    : unit_(make_unit(device, false)), signal_(std::move(signal)) {
  const AudioStreamBasicDescription format = float_format(nominal_rate(device), channels);
  // For playing, the program feeds the input scope of element 0, so the format and the render
  // callback both go there.
  AudioUnitSetProperty(unit_, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &format, sizeof format);
  const AURenderCallbackStruct callback{&HalRender::on_render, this};
  AudioUnitSetProperty(unit_, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &callback,
                       sizeof callback);
}

HalRender::~HalRender() { dispose_unit(unit_); }

OSStatus HalRender::start() { return AudioOutputUnitStart(unit_); }

OSStatus HalRender::on_render(void* data, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32,
                              AudioBufferList* io) {
  auto& self = *static_cast<HalRender*>(data);
  auto* out = static_cast<float*>(io->mBuffers[0].mData);
  // Counts samples, not frames: 4096 bytes are 1024 floats, or 512 frames of two channels. The
  // signal is therefore read as interleaved in the unit's channel count.
  const std::size_t samples = io->mBuffers[0].mDataByteSize / sizeof(float);
  for (std::size_t i = 0; i < samples; ++i) {
    out[i] = self.signal_[self.position_];
    // The position outlives the callback, so the loop runs on across buffers without a seam. The
    // signal must not be empty, since its size is the divisor.
    self.position_ = (self.position_ + 1) % self.signal_.size();
  }
  return 0;
}

}  // namespace orvena::coreaudio::pulse::testing
