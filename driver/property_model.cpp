// The property model: which object answers which property, with what size and
// value, and what may be set. Objects: plug-in 1, devices 2 (microphone) and 5
// (output), streams 3 (of device 2) and 4 (of device 5).
#include <algorithm>
#include <cstring>
#include <span>

#include "driver/detail/driver_state.h"
#include "driver/detail/entry_points.h"

namespace orvena::driver {

namespace {

CFStringRef manufacturer() { return CFSTR("ORVENA"); }
CFStringRef device_name(AudioObjectID device) {
  return device == kMicrophoneDevice ? CFSTR("ORVENA Microphone") : CFSTR("ORVENA Output");
}
CFStringRef microphone_uid() { return CFSTR("com.orvena.microphone.device"); }
CFStringRef output_uid() { return CFSTR("com.orvena.microphone.output"); }
CFStringRef device_uid(AudioObjectID device) { return device == kMicrophoneDevice ? microphone_uid() : output_uid(); }
CFStringRef model_uid() { return CFSTR("com.orvena.microphone.model"); }

AudioObjectID stream_of(AudioObjectID device) {
  return device == kMicrophoneDevice ? kMicrophoneStream : kOutputStream;
}
AudioObjectID device_of(AudioObjectID stream) {
  return stream == kMicrophoneStream ? kMicrophoneDevice : kOutputDevice;
}

// A device lists its stream in every scope but the opposite direction's.
bool lists_stream_in(AudioObjectID device, AudioObjectPropertyScope scope) {
  const AudioObjectPropertyScope excluded =
      device == kMicrophoneDevice ? kAudioObjectPropertyScopeOutput : kAudioObjectPropertyScopeInput;
  return scope != excluded;
}

bool is_direction_scope(AudioObjectPropertyScope scope) {
  return scope == kAudioObjectPropertyScopeInput || scope == kAudioObjectPropertyScopeOutput;
}

bool plug_in_has(AudioObjectPropertySelector selector) {
  switch (selector) {
    case kAudioObjectPropertyBaseClass:
    case kAudioObjectPropertyClass:
    case kAudioObjectPropertyOwner:
    case kAudioObjectPropertyManufacturer:
    case kAudioObjectPropertyOwnedObjects:
    case kAudioPlugInPropertyBoxList:
    case kAudioPlugInPropertyDeviceList:
    case kAudioPlugInPropertyTranslateUIDToBox:
    case kAudioPlugInPropertyTranslateUIDToDevice:
    case kAudioPlugInPropertyResourceBundle:
      return true;
    default:
      return false;
  }
}

bool device_has(const AudioObjectPropertyAddress& address) {
  switch (address.mSelector) {
    case kAudioObjectPropertyBaseClass:
    case kAudioObjectPropertyClass:
    case kAudioObjectPropertyOwner:
    case kAudioObjectPropertyName:
    case kAudioObjectPropertyManufacturer:
    case kAudioObjectPropertyOwnedObjects:
    case kAudioObjectPropertyControlList:
    case kAudioDevicePropertyDeviceUID:
    case kAudioDevicePropertyModelUID:
    case kAudioDevicePropertyTransportType:
    case kAudioDevicePropertyRelatedDevices:
    case kAudioDevicePropertyClockDomain:
    case kAudioDevicePropertyDeviceIsAlive:
    case kAudioDevicePropertyDeviceIsRunning:
    case kAudioDevicePropertyIsHidden:
    case kAudioDevicePropertyZeroTimeStampPeriod:
    case kAudioDevicePropertyNominalSampleRate:
    case kAudioDevicePropertyAvailableNominalSampleRates:
    case kAudioDevicePropertyStreams:
      return true;
    case kAudioDevicePropertyPreferredChannelsForStereo:
    case kAudioDevicePropertyDeviceCanBeDefaultDevice:
    case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
    case kAudioDevicePropertyLatency:
    case kAudioDevicePropertySafetyOffset:
      return is_direction_scope(address.mScope);
    default:
      return false;
  }
}

bool stream_has(AudioObjectPropertySelector selector) {
  switch (selector) {
    case kAudioObjectPropertyBaseClass:
    case kAudioObjectPropertyClass:
    case kAudioObjectPropertyOwner:
    case kAudioObjectPropertyOwnedObjects:
    case kAudioStreamPropertyIsActive:
    case kAudioStreamPropertyDirection:
    case kAudioStreamPropertyTerminalType:
    case kAudioStreamPropertyStartingChannel:
    case kAudioStreamPropertyLatency:
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat:
    case kAudioStreamPropertyAvailableVirtualFormats:
    case kAudioStreamPropertyAvailablePhysicalFormats:
      return true;
    default:
      return false;
  }
}

bool has_property(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  if (object == kPlugInObject) return plug_in_has(address.mSelector);
  if (is_device(object)) return device_has(address);
  if (is_stream(object)) return stream_has(address.mSelector);
  return false;
}

// Sizes of the properties that exist (has_property is true).
UInt32 property_size(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  switch (address.mSelector) {
    case kAudioObjectPropertyManufacturer:
    case kAudioObjectPropertyName:
    case kAudioPlugInPropertyResourceBundle:
    case kAudioDevicePropertyDeviceUID:
    case kAudioDevicePropertyModelUID:
      return sizeof(CFStringRef);
    case kAudioObjectPropertyOwnedObjects:
    case kAudioDevicePropertyStreams:
      if (object == kPlugInObject) return 2 * sizeof(AudioObjectID);
      if (is_stream(object)) return 0;
      return lists_stream_in(object, address.mScope) ? sizeof(AudioObjectID) : 0;
    case kAudioPlugInPropertyDeviceList:
      return 2 * sizeof(AudioObjectID);
    case kAudioPlugInPropertyBoxList:
    case kAudioObjectPropertyControlList:
      return 0;
    case kAudioDevicePropertyNominalSampleRate:
      return sizeof(Float64);
    case kAudioDevicePropertyAvailableNominalSampleRates:
      return kSampleRates.size() * sizeof(AudioValueRange);
    case kAudioDevicePropertyPreferredChannelsForStereo:
      return 2 * sizeof(UInt32);
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat:
      return sizeof(AudioStreamBasicDescription);
    case kAudioStreamPropertyAvailableVirtualFormats:
    case kAudioStreamPropertyAvailablePhysicalFormats:
      return kSampleRates.size() * sizeof(AudioStreamRangedDescription);
    default:
      return sizeof(UInt32);
  }
}

// A fixed-size value: written whole or not at all.
template <class T>
OSStatus write_value(const T& value, UInt32 in_data_size, UInt32* out_data_size, void* out_data) {
  if (in_data_size < sizeof(T)) return kAudioHardwareBadPropertySizeError;
  std::memcpy(out_data, &value, sizeof(T));
  *out_data_size = sizeof(T);
  return kAudioHardwareNoError;
}

// A list: as many whole elements as fit, never a size error.
template <class T>
OSStatus write_list(std::span<const T> items, UInt32 in_data_size, UInt32* out_data_size, void* out_data) {
  const std::size_t count = std::min<std::size_t>(items.size(), in_data_size / sizeof(T));
  if (count > 0) std::memcpy(out_data, items.data(), count * sizeof(T));
  *out_data_size = static_cast<UInt32>(count * sizeof(T));
  return kAudioHardwareNoError;
}

OSStatus write_empty_list(UInt32* out_data_size) {
  *out_data_size = 0;
  return kAudioHardwareNoError;
}

Float64 current_rate() {
  StateLock lock;
  return gSampleRate;
}

// The value of 'uidd': the device whose UID the qualifier holds, else 0.
AudioObjectID device_for_uid(UInt32 qualifier_size, const void* qualifier) {
  if (qualifier_size != sizeof(CFStringRef) || qualifier == nullptr) return kAudioObjectUnknown;
  const CFStringRef uid = *static_cast<const CFStringRef*>(qualifier);
  if (uid == nullptr) return kAudioObjectUnknown;
  if (CFStringCompare(uid, microphone_uid(), 0) == kCFCompareEqualTo) return kMicrophoneDevice;
  if (CFStringCompare(uid, output_uid(), 0) == kCFCompareEqualTo) return kOutputDevice;
  return kAudioObjectUnknown;
}

OSStatus get_plug_in_property(const AudioObjectPropertyAddress& address, UInt32 qualifier_size,
                              const void* qualifier, UInt32 in_size, UInt32* out_size, void* out_data) {
  static constexpr AudioObjectID kDevices[] = {kMicrophoneDevice, kOutputDevice};
  switch (address.mSelector) {
    case kAudioObjectPropertyBaseClass:
      return write_value<AudioClassID>(kAudioObjectClassID, in_size, out_size, out_data);
    case kAudioObjectPropertyClass:
      return write_value<AudioClassID>(kAudioPlugInClassID, in_size, out_size, out_data);
    case kAudioObjectPropertyOwner:
      return write_value<AudioObjectID>(kAudioObjectUnknown, in_size, out_size, out_data);
    case kAudioObjectPropertyManufacturer:
      return write_value(manufacturer(), in_size, out_size, out_data);
    case kAudioObjectPropertyOwnedObjects:
    case kAudioPlugInPropertyDeviceList:
      return write_list<AudioObjectID>(kDevices, in_size, out_size, out_data);
    case kAudioPlugInPropertyBoxList:
      return write_empty_list(out_size);
    case kAudioPlugInPropertyTranslateUIDToBox:
      return write_value<AudioObjectID>(kAudioObjectUnknown, in_size, out_size, out_data);
    case kAudioPlugInPropertyTranslateUIDToDevice:
      return write_value(device_for_uid(qualifier_size, qualifier), in_size, out_size, out_data);
    case kAudioPlugInPropertyResourceBundle:
      return write_value(CFSTR(""), in_size, out_size, out_data);
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

OSStatus get_device_property(AudioObjectID device, const AudioObjectPropertyAddress& address, UInt32 in_size,
                             UInt32* out_size, void* out_data) {
  const bool microphone = device == kMicrophoneDevice;
  switch (address.mSelector) {
    case kAudioObjectPropertyBaseClass:
      return write_value<AudioClassID>(kAudioObjectClassID, in_size, out_size, out_data);
    case kAudioObjectPropertyClass:
      return write_value<AudioClassID>(kAudioDeviceClassID, in_size, out_size, out_data);
    case kAudioObjectPropertyOwner:
      return write_value<AudioObjectID>(kPlugInObject, in_size, out_size, out_data);
    case kAudioObjectPropertyName:
      return write_value(device_name(device), in_size, out_size, out_data);
    case kAudioObjectPropertyManufacturer:
      return write_value(manufacturer(), in_size, out_size, out_data);
    case kAudioObjectPropertyOwnedObjects:
    case kAudioDevicePropertyStreams: {
      if (!lists_stream_in(device, address.mScope)) return write_empty_list(out_size);
      const AudioObjectID stream = stream_of(device);
      return write_list<AudioObjectID>({&stream, 1}, in_size, out_size, out_data);
    }
    case kAudioObjectPropertyControlList:
      return write_empty_list(out_size);
    case kAudioDevicePropertyDeviceUID:
      return write_value(device_uid(device), in_size, out_size, out_data);
    case kAudioDevicePropertyModelUID:
      return write_value(model_uid(), in_size, out_size, out_data);
    case kAudioDevicePropertyTransportType:
      // The microphone reports USB so that programs which hide virtual
      // microphones still offer it; the output stays virtual.
      return write_value<UInt32>(microphone ? kAudioDeviceTransportTypeUSB : kAudioDeviceTransportTypeVirtual,
                                 in_size, out_size, out_data);
    case kAudioDevicePropertyRelatedDevices:
      return write_list<AudioObjectID>({&device, 1}, in_size, out_size, out_data);
    case kAudioDevicePropertyClockDomain:
      return write_value<UInt32>(kClockDomain, in_size, out_size, out_data);
    case kAudioDevicePropertyDeviceIsAlive:
      return write_value<UInt32>(1, in_size, out_size, out_data);
    case kAudioDevicePropertyDeviceIsRunning: {
      UInt32 running = 0;
      {
        StateLock lock;
        running = (microphone ? gIORunningMic : gIORunningOut) != 0 ? 1 : 0;
      }
      return write_value(running, in_size, out_size, out_data);
    }
    case kAudioDevicePropertyIsHidden:
      return write_value<UInt32>(0, in_size, out_size, out_data);
    case kAudioDevicePropertyZeroTimeStampPeriod:
      return write_value<UInt32>(kZeroTimeStampPeriod, in_size, out_size, out_data);
    case kAudioDevicePropertyNominalSampleRate:
      return write_value(current_rate(), in_size, out_size, out_data);
    case kAudioDevicePropertyAvailableNominalSampleRates: {
      const AudioValueRange ranges[] = {{kSampleRates[0], kSampleRates[0]}, {kSampleRates[1], kSampleRates[1]}};
      return write_list<AudioValueRange>(ranges, in_size, out_size, out_data);
    }
    case kAudioDevicePropertyPreferredChannelsForStereo: {
      const std::array<UInt32, 2> channels = {1, 2};
      return write_value(channels, in_size, out_size, out_data);
    }
    case kAudioDevicePropertyDeviceCanBeDefaultDevice:
      return write_value<UInt32>(microphone && address.mScope == kAudioObjectPropertyScopeInput ? 1 : 0, in_size,
                                 out_size, out_data);
    case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
    case kAudioDevicePropertyLatency:
    case kAudioDevicePropertySafetyOffset:
      return write_value<UInt32>(0, in_size, out_size, out_data);
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

OSStatus get_stream_property(AudioObjectID stream, const AudioObjectPropertyAddress& address, UInt32 in_size,
                             UInt32* out_size, void* out_data) {
  const bool input = stream == kMicrophoneStream;
  switch (address.mSelector) {
    case kAudioObjectPropertyBaseClass:
      return write_value<AudioClassID>(kAudioObjectClassID, in_size, out_size, out_data);
    case kAudioObjectPropertyClass:
      return write_value<AudioClassID>(kAudioStreamClassID, in_size, out_size, out_data);
    case kAudioObjectPropertyOwner:
      return write_value<AudioObjectID>(device_of(stream), in_size, out_size, out_data);
    case kAudioObjectPropertyOwnedObjects:
      return write_empty_list(out_size);
    case kAudioStreamPropertyIsActive:
      return write_value<UInt32>(1, in_size, out_size, out_data);
    case kAudioStreamPropertyDirection:
      return write_value<UInt32>(input ? 1 : 0, in_size, out_size, out_data);
    case kAudioStreamPropertyTerminalType:
      return write_value<UInt32>(input ? kAudioStreamTerminalTypeMicrophone : kAudioStreamTerminalTypeSpeaker,
                                 in_size, out_size, out_data);
    case kAudioStreamPropertyStartingChannel:
      return write_value<UInt32>(1, in_size, out_size, out_data);
    case kAudioStreamPropertyLatency:
      return write_value<UInt32>(0, in_size, out_size, out_data);
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat:
      return write_value(stream_format(current_rate()), in_size, out_size, out_data);
    case kAudioStreamPropertyAvailableVirtualFormats:
    case kAudioStreamPropertyAvailablePhysicalFormats: {
      AudioStreamRangedDescription formats[kSampleRates.size()];
      for (std::size_t i = 0; i < kSampleRates.size(); ++i) {
        formats[i] = {stream_format(kSampleRates[i]), {kSampleRates[i], kSampleRates[i]}};
      }
      return write_list<AudioStreamRangedDescription>(formats, in_size, out_size, out_data);
    }
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

bool is_settable(AudioObjectID object, AudioObjectPropertySelector selector) {
  if (is_device(object)) return selector == kAudioDevicePropertyNominalSampleRate;
  if (is_stream(object)) {
    return selector == kAudioStreamPropertyPhysicalFormat || selector == kAudioStreamPropertyVirtualFormat ||
           selector == kAudioStreamPropertyIsActive;
  }
  return false;
}

OSStatus set_stream_format(AudioObjectID stream, UInt32 in_size, const void* in_data) {
  if (in_size < sizeof(AudioStreamBasicDescription)) return kAudioHardwareBadPropertySizeError;
  AudioStreamBasicDescription format;
  std::memcpy(&format, in_data, sizeof format);
  if (format.mFormatID != kAudioFormatLinearPCM || format.mChannelsPerFrame != kChannels ||
      format.mBitsPerChannel != 32 || (format.mFormatFlags & kAudioFormatFlagIsFloat) == 0) {
    return kAudioDeviceUnsupportedFormatError;
  }
  return RequestRate(device_of(stream), format.mSampleRate);
}

}  // namespace

Boolean ORVE_HasProperty(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                         const AudioObjectPropertyAddress* address) noexcept {
  if (!is_our_driver(driver) || address == nullptr) return false;
  return has_property(object, *address);
}

OSStatus ORVE_IsPropertySettable(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                                 const AudioObjectPropertyAddress* address, Boolean* out_is_settable) noexcept {
  if (!is_our_driver(driver) || address == nullptr || out_is_settable == nullptr) {
    return kAudioHardwareIllegalOperationError;
  }
  if (!has_property(object, *address)) return kAudioHardwareUnknownPropertyError;
  *out_is_settable = is_settable(object, address->mSelector);
  return kAudioHardwareNoError;
}

OSStatus ORVE_GetPropertyDataSize(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                                  const AudioObjectPropertyAddress* address, UInt32, const void*,
                                  UInt32* out_size) noexcept {
  if (!is_our_driver(driver) || address == nullptr || out_size == nullptr) return kAudioHardwareIllegalOperationError;
  if (!has_property(object, *address)) return kAudioHardwareUnknownPropertyError;
  *out_size = property_size(object, *address);
  return kAudioHardwareNoError;
}

OSStatus ORVE_GetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                              const AudioObjectPropertyAddress* address, UInt32 qualifier_size, const void* qualifier,
                              UInt32 in_data_size, UInt32* out_data_size, void* out_data) noexcept {
  if (!is_our_driver(driver) || address == nullptr || out_data_size == nullptr || out_data == nullptr) {
    return kAudioHardwareIllegalOperationError;
  }
  if (!has_property(object, *address)) return kAudioHardwareUnknownPropertyError;
  if (object == kPlugInObject) {
    return get_plug_in_property(*address, qualifier_size, qualifier, in_data_size, out_data_size, out_data);
  }
  if (is_device(object)) return get_device_property(object, *address, in_data_size, out_data_size, out_data);
  return get_stream_property(object, *address, in_data_size, out_data_size, out_data);
}

OSStatus ORVE_SetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                              const AudioObjectPropertyAddress* address, UInt32, const void*, UInt32 in_data_size,
                              const void* in_data) noexcept {
  if (!is_our_driver(driver) || address == nullptr || in_data == nullptr) return kAudioHardwareIllegalOperationError;
  if (!has_property(object, *address)) return kAudioHardwareUnknownPropertyError;
  if (is_device(object) && address->mSelector == kAudioDevicePropertyNominalSampleRate) {
    if (in_data_size < sizeof(Float64)) return kAudioHardwareBadPropertySizeError;
    Float64 rate;
    std::memcpy(&rate, in_data, sizeof rate);
    return RequestRate(object, rate);
  }
  if (is_stream(object)) {
    switch (address->mSelector) {
      case kAudioStreamPropertyVirtualFormat:
      case kAudioStreamPropertyPhysicalFormat:
        return set_stream_format(object, in_data_size, in_data);
      case kAudioStreamPropertyIsActive:
        // Both streams are always active; the request is accepted and changes nothing.
        return kAudioHardwareNoError;
      default:
        break;
    }
  }
  return kAudioHardwareUnsupportedOperationError;
}

}  // namespace orvena::driver
