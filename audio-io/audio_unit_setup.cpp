/*
 * Creates and releases CoreAudio output units, and translates between stream settings, format
 * descriptions and status codes. A unit returned by audio_unit_from_device belongs to the caller,
 * who can query it with buffer_frame_size_range and has to finish with dispose_audio_unit. Nothing
 * here keeps state between calls. is_format_status decides which failures count as format trouble,
 * and build_error_from_status rests on that decision.
 */
#include "audio-io/audio_unit_setup.h"

namespace orvena::audio_io {

Result<AudioUnit, OSStatus> audio_unit_from_device(const Device& device, bool input) {
  const AudioComponentDescription description{
      kAudioUnitType_Output,
      !input && device.is_default ? kAudioUnitSubType_DefaultOutput : kAudioUnitSubType_HALOutput,
      kAudioUnitManufacturer_Apple, 0, 0};
  AudioComponent component = AudioComponentFindNext(nullptr, &description);
  // The search signals failure only by returning null, so a status is supplied here. It is not a
  // format status, so build_error_from_status maps it to device_not_available.
  if (component == nullptr) return OSStatus{kAudioUnitErr_NoConnection};
  AudioUnit unit = nullptr;
  if (const OSStatus status = AudioComponentInstanceNew(component, &unit); status != noErr) return status;
  if (const OSStatus status = AudioUnitInitialize(unit); status != noErr) {
    // Initialisation failed, so there is nothing to stop or uninitialise and only the instance is
    // released. The later failure paths use dispose_audio_unit.
    AudioComponentInstanceDispose(unit);
    return status;
  }
  if (input) {
    const UInt32 enable = 1;
    const UInt32 disable = 0;
    OSStatus status = AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1,
                                           &enable, sizeof enable);
    if (status == noErr) {
      // Runs only if bus 1 was enabled, so status keeps the first failure and one check below
      // covers both calls.
      status = AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, &disable,
                                    sizeof disable);
    }
    if (status != noErr) {
      dispose_audio_unit(unit);
      return status;
    }
  }
  const AudioDeviceID id = device.audio_device_id;
  if (const OSStatus status = AudioUnitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice,
                                                   kAudioUnitScope_Global, 0, &id, sizeof id);
      status != noErr) {
    dispose_audio_unit(unit);
    return status;
  }
  return unit;
}

void dispose_audio_unit(AudioUnit unit) {
  // The statuses are ignored so that a failed stop still leads to disposal. Disposal comes last
  // because it invalidates the handle the other two calls need.
  AudioOutputUnitStop(unit);
  AudioUnitUninitialize(unit);
  AudioComponentInstanceDispose(unit);
}

bool is_format_status(OSStatus status) {
  // noErr falls to the default too, so build_error_from_status would report success as
  // device_not_available; pass it failures only.
  switch (status) {
    case kAudioCodecUnspecifiedError:
    case kAudioCodecUnknownPropertyError:
    case kAudioCodecBadPropertySizeError:
    case kAudioCodecIllegalOperationError:
    case kAudioCodecUnsupportedFormatError:
    case kAudioCodecStateError:
    case kAudioCodecNotEnoughBufferSpaceError:
    case kAudioFormatUnsupportedDataFormatError:
    case kAudioUnitErr_FormatNotSupported:
      return true;
    default:
      return false;
  }
}

BuildStreamError build_error_from_status(OSStatus status) {
  return is_format_status(status) ? BuildStreamError::stream_config_not_supported()
                                  : BuildStreamError::device_not_available();
}

AudioStreamBasicDescription stream_description(const StreamConfig& config, SampleFormat format) {
  AudioFormatFlags flags = kAudioFormatFlagIsPacked;
  if (is_float(format)) {
    flags |= kAudioFormatFlagIsFloat;
  } else if (is_signed_integer(format)) {
    flags |= kAudioFormatFlagIsSignedInteger;
  }
  // Samples are interleaved and one packet is one frame. Two channels of a 2-byte format give 4
  // bytes per frame and per packet, and 16 bits per channel.
  const auto size = static_cast<UInt32>(sample_size(format));
  const UInt32 bytes_per_frame = config.channels * size;
  return AudioStreamBasicDescription{
      .mSampleRate = static_cast<Float64>(config.sample_rate),
      .mFormatID = kAudioFormatLinearPCM,
      .mFormatFlags = flags,
      .mBytesPerPacket = bytes_per_frame,
      .mFramesPerPacket = 1,
      .mBytesPerFrame = bytes_per_frame,
      .mChannelsPerFrame = config.channels,
      .mBitsPerChannel = 8 * size,
      .mReserved = 0,
  };
}

bool is_usable_read_back(const AudioStreamBasicDescription& format) {
  if (format.mFormatID != kAudioFormatLinearPCM) return false;
  const bool is_float_format = (format.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
  const bool is_signed = (format.mFormatFlags & kAudioFormatFlagIsSignedInteger) != 0;
  const bool is_packed = (format.mFormatFlags & kAudioFormatFlagIsPacked) != 0;
  const UInt32 bits = format.mBitsPerChannel;
  if (is_float_format) return bits == 32 && is_packed;
  if (!is_signed) return false;
  // Tested before the packed check, so signed 24-bit samples pass whether or not they are packed;
  // the other widths need the flag.
  if (bits == 24) return true;
  return is_packed && (bits == 8 || bits == 16 || bits == 32);
}

Result<SupportedBufferSize, OSStatus> buffer_frame_size_range(AudioUnit unit) {
  AudioValueRange range{};
  UInt32 size = sizeof range;
  const OSStatus status =
      AudioUnitGetProperty(unit, kAudioDevicePropertyBufferFrameSizeRange, kAudioUnitScope_Global, 0, &range, &size);
  if (status != noErr) return status;
  return SupportedBufferSize::Range(clamp_to_u32(range.mMinimum), clamp_to_u32(range.mMaximum));
}

}  // namespace orvena::audio_io
