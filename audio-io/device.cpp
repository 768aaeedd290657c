/*
 * Answers questions about CoreAudio devices by reading properties of the system object or of a
 * device id. Enumeration, defaults and names need only property reads. supported_configs and
 * default_config also open a short-lived audio unit, because the buffer size range is read from a
 * unit, and release it before they return. CoreAudio failures come back as error results, except
 * that the default-device lookups reduce them to an empty optional.
 */
#include "audio-io/device.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "audio-io/audio_unit_setup.h"
#include "audio-io/detail/properties.h"
#include "common/utf8.h"
#include "platform/corefoundation/cf_string.h"
#include "platform/coreaudio/audio_hardware.h"

namespace orvena::audio_io {
namespace {

// The name buffer of the copying read path; a name of 255 bytes or more does not fit.
constexpr CFIndex kNameBufferSize = 255;

// Shared by the input and output lookups, which differ only in the selector. This is where
// is_default becomes true; a failed read gives nullopt and its status is dropped.
std::optional<Device> default_device(AudioObjectPropertySelector selector) {
  const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  auto id = detail::read_value<AudioDeviceID>(kAudioObjectSystemObject, address);
  if (!id) return std::nullopt;
  return Device{*id, true};
}

}  // namespace

std::uint32_t clamp_to_u32(Float64 value) {
  // NaN needs its own test because it fails both range comparisons and would reach the cast, which
  // is undefined for it. Examples: -5.0 gives 0, 44100.7 gives 44100, and 5e9 gives 4294967295.
  if (std::isnan(value) || value <= 0.0) return 0;
  if (value >= static_cast<Float64>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(value);
}

Result<Devices, DevicesError> Devices::create() {
  const AudioObjectPropertyAddress address{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  auto ids = detail::read_list<AudioDeviceID>(kAudioObjectSystemObject, address);
  // The status is rendered as a bare decimal number here, without the four-character form.
  if (!ids) return DevicesError::backend_specific(std::to_string(ids.error()));
  return Devices{std::move(*ids)};
}

std::optional<Device> default_input_device() { return default_device(kAudioHardwarePropertyDefaultInputDevice); }
std::optional<Device> default_output_device() { return default_device(kAudioHardwarePropertyDefaultOutputDevice); }

Result<std::string, DeviceNameError> Device::name() const {
  const AudioObjectPropertyAddress address{kAudioObjectPropertyName, kAudioObjectPropertyScopeOutput,
                                           kAudioObjectPropertyElementMain};
  CFStringRef string = nullptr;
  UInt32 size = sizeof string;
  if (const OSStatus status = AudioObjectGetPropertyData(audio_device_id, &address, 0, nullptr, &size, &string);
      status != noErr) {
    return DeviceNameError::from_status(status);
  }
  // A successful status does not guarantee a string, so null is handled before any CFString call.
  if (string == nullptr) return DeviceNameError::backend_specific("core foundation failed to return device name string");
  std::string name;
  bool copied = true;
  // The direct pointer is an optional shortcut: null means only that the string has no UTF-8 bytes
  // to lend, not that it failed. The copying path then takes over, and only that path is limited
  // by the buffer size.
  if (const char* direct = CFStringGetCStringPtr(string, kCFStringEncodingUTF8); direct != nullptr) {
    name = utf8_lossy(direct);
  } else {
    char buffer[kNameBufferSize] = {};
    copied = CFStringGetCString(string, buffer, kNameBufferSize, kCFStringEncodingUTF8);
    if (copied) name = utf8_lossy(buffer);
  }
  // The read handed over a reference that has to be released exactly once. It is released after
  // name holds its own copy, since the direct pointer refers to memory of the string, and before
  // the copied check, so the failure path releases it too.
  CFRelease(string);
  if (!copied) return DeviceNameError::backend_specific("core foundation failed to return device name string");
  return name;
}

Result<std::vector<SupportedStreamConfigRange>, SupportedStreamConfigsError> supported_configs(
    const Device& device, AudioObjectPropertyScope scope) {
  const AudioObjectPropertyAddress layout{kAudioDevicePropertyStreamConfiguration, scope,
                                          kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  if (const OSStatus status = AudioObjectGetPropertyDataSize(device.audio_device_id, &layout, 0, nullptr, &size);
      status != noErr) {
    return SupportedStreamConfigsError::from_status(status);
  }
  // AudioBufferList is variable-length: read it into 8-byte aligned storage.
  std::vector<std::uint64_t> storage((std::max<UInt32>(size, sizeof(AudioBufferList)) + 7) / 8);
  // The storage is zeroed and holds at least one AudioBufferList, so even a reported size of 0
  // leaves a readable mNumberBuffers of 0. A 40-byte list takes (40 + 7) / 8 = 5 words.
  if (const OSStatus status = AudioObjectGetPropertyData(device.audio_device_id, &layout, 0, nullptr, &size,
                                                         storage.data());
      status != noErr) {
    return SupportedStreamConfigsError::from_status(status);
  }
  const auto* list = reinterpret_cast<const AudioBufferList*>(storage.data());
  // A device without streams in this scope is a success with no configurations, and neither the
  // rates are read nor a unit is opened.
  if (list->mNumberBuffers == 0) return std::vector<SupportedStreamConfigRange>{};
  UInt32 channels = 0;
  // Channels are spread over the device's streams, so they are summed: buffers of 2 and 4 channels
  // give 6.
  for (UInt32 i = 0; i < list->mNumberBuffers; ++i) channels += list->mBuffers[i].mNumberChannels;

  const AudioObjectPropertyAddress rates_address{kAudioDevicePropertyAvailableNominalSampleRates, scope,
                                                 kAudioObjectPropertyElementMain};
  auto rates = detail::read_list<AudioValueRange>(device.audio_device_id, rates_address);
  if (!rates) return SupportedStreamConfigsError::from_status(rates.error());

  auto unit = audio_unit_from_device(device, true);
  if (!unit) return SupportedStreamConfigsError::from_status(unit.error());
  auto buffer_size = buffer_frame_size_range(*unit);
  // Disposed before the result is checked, so a failed range read does not leak the unit.
  // buffer_size holds plain values and stays valid afterwards.
  dispose_audio_unit(*unit);
  if (!buffer_size) return SupportedStreamConfigsError::from_status(buffer_size.error());

  std::vector<SupportedStreamConfigRange> configs;
  for (const AudioValueRange& range : *rates) {
    // The format is F32 whatever the hardware format is. A fixed rate arrives as an equal pair, so
    // {44100, 44100} yields a range whose minimum and maximum are both 44100.
    configs.push_back({static_cast<std::uint16_t>(channels), clamp_to_u32(range.mMinimum),
                       clamp_to_u32(range.mMaximum), *buffer_size, SampleFormat::F32});
  }
  return configs;
}

Result<SupportedStreamConfig, DefaultStreamConfigError> default_config(const Device& device,
                                                                      AudioObjectPropertyScope scope) {
  const AudioObjectPropertyAddress address{kAudioDevicePropertyStreamFormat, scope, kAudioObjectPropertyElementMain};
  AudioStreamBasicDescription format{};
  UInt32 size = sizeof format;
  if (const OSStatus status = AudioObjectGetPropertyData(device.audio_device_id, &address, 0, nullptr, &size, &format);
      status != noErr) {
    // Format statuses become a stream type error and a missing connection becomes an unavailable
    // device; what remains keeps its status in the error.
    if (is_format_status(status)) return DefaultStreamConfigError::stream_type_not_supported();
    if (status == kAudioUnitErr_NoConnection) return DefaultStreamConfigError::device_not_available();
    return DefaultStreamConfigError::from_status(status);
  }
  const bool linear = format.mFormatID == kAudioFormatLinearPCM;
  const AudioFormatFlags flags = format.mFormatFlags;
  SampleFormat sample_format;
  // Only packed 32-bit float and packed signed 16-bit PCM map to a sample format. Anything else,
  // such as 24-bit, is refused before a unit is opened.
  if (linear && (flags & kAudioFormatFlagIsFloat) && (flags & kAudioFormatFlagIsPacked) &&
      format.mBitsPerChannel == 32) {
    sample_format = SampleFormat::F32;
  } else if (linear && (flags & kAudioFormatFlagIsSignedInteger) && (flags & kAudioFormatFlagIsPacked) &&
             format.mBitsPerChannel == 16) {
    sample_format = SampleFormat::I16;
  } else {
    return DefaultStreamConfigError::stream_type_not_supported();
  }
  auto unit = audio_unit_from_device(device, true);
  if (!unit) return DefaultStreamConfigError::from_status(unit.error());
  auto buffer_size = buffer_frame_size_range(*unit);
  // As in supported_configs, the unit is released before the range result is examined, so both
  // outcomes free it.
  dispose_audio_unit(*unit);
  if (!buffer_size) return DefaultStreamConfigError::from_status(buffer_size.error());
  return SupportedStreamConfig{static_cast<std::uint16_t>(format.mChannelsPerFrame), clamp_to_u32(format.mSampleRate),
                               *buffer_size, sample_format};
}

}  // namespace orvena::audio_io
