// CoreAudio stand-in: the object ids, property addresses, selectors, scopes,
// elements, structures and status codes of the audio hardware interface, with
// the platform's names and four-char codes. Four-char codes are written as
// multi-character literals ('dev#' is 0x64657623, first character highest),
// exactly as on the platform.
#pragma once

#include <cstddef>

#include "platform/corefoundation/cf_base.h"

using AudioObjectID = UInt32;
using AudioClassID = UInt32;
using AudioObjectPropertySelector = UInt32;
using AudioObjectPropertyScope = UInt32;
using AudioObjectPropertyElement = UInt32;
using AudioDeviceID = AudioObjectID;
using AudioStreamID = AudioObjectID;
using AudioFormatID = UInt32;
using AudioFormatFlags = UInt32;

struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
};

inline constexpr AudioObjectID kAudioObjectUnknown = 0;
inline constexpr AudioObjectID kAudioObjectSystemObject = 1;

// Scopes and elements.
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = 'glob';
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = 'inpt';
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = 'outp';
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeWildcard = '****';
inline constexpr AudioObjectPropertyScope kAudioDevicePropertyScopeInput = kAudioObjectPropertyScopeInput;
inline constexpr AudioObjectPropertyScope kAudioDevicePropertyScopeOutput = kAudioObjectPropertyScopeOutput;
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementWildcard = 0xFFFFFFFF;
inline constexpr AudioObjectPropertySelector kAudioObjectPropertySelectorWildcard = '****';

// Classes.
inline constexpr AudioClassID kAudioObjectClassID = 'aobj';
inline constexpr AudioClassID kAudioSystemObjectClassID = 'asys';
inline constexpr AudioClassID kAudioPlugInClassID = 'aplg';
inline constexpr AudioClassID kAudioDeviceClassID = 'adev';
inline constexpr AudioClassID kAudioStreamClassID = 'astr';

// Properties of every object.
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyClass = 'clas';
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyOwner = 'stdv';
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyName = 'lnam';
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyManufacturer = 'lmak';

// Properties of the system object.
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = 'dev#';
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultInputDevice = 'dIn ';
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultOutputDevice = 'dOut';

// Properties of devices.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = 'uid ';
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyTransportType = 'tran';
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsAlive = 'livn';
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreams = 'stm#';
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamConfiguration = 'slay';
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = 'nsrt';
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyAvailableNominalSampleRates = 'nsr#';
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSize = 'fsiz';
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSizeRange = 'fsz#';
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamFormat = 'sfmt';
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyLatency = 'ltnc';
inline constexpr AudioObjectPropertySelector kAudioDevicePropertySafetyOffset = 'saft';

// The stand-in's own device property, with no counterpart on the platform:
// what the device's I/O lost or made up since the device appeared, as an
// AudioDeviceIOSlips. An input device counts the frames that never reached
// its clients and the silence it handed them in their place; an output device
// counts what its clients gave that never reached whoever hears the device,
// and what was heard in its place. Listeners hear of every change.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyIOSlips = 'slip';

struct AudioDeviceIOSlips {
  UInt64 mGlitches;        // events: each gap or cut counts once
  UInt64 mInsertedFrames;  // silence played in place of missing frames
  UInt64 mLostFrames;      // frames that were made but never heard
};

// Properties of streams.
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyDirection = 'sdir';
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyVirtualFormat = 'sfmt';
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyPhysicalFormat = 'pft ';

// Transport types.
inline constexpr UInt32 kAudioDeviceTransportTypeUnknown = 0;
inline constexpr UInt32 kAudioDeviceTransportTypeBuiltIn = 'bltn';
inline constexpr UInt32 kAudioDeviceTransportTypeAggregate = 'grup';
inline constexpr UInt32 kAudioDeviceTransportTypeVirtual = 'virt';
inline constexpr UInt32 kAudioDeviceTransportTypePCI = 'pci ';
inline constexpr UInt32 kAudioDeviceTransportTypeUSB = 'usb ';
inline constexpr UInt32 kAudioDeviceTransportTypeFireWire = '1394';
inline constexpr UInt32 kAudioDeviceTransportTypeBluetooth = 'blue';
inline constexpr UInt32 kAudioDeviceTransportTypeBluetoothLE = 'blea';
inline constexpr UInt32 kAudioDeviceTransportTypeHDMI = 'hdmi';
inline constexpr UInt32 kAudioDeviceTransportTypeDisplayPort = 'dprt';
inline constexpr UInt32 kAudioDeviceTransportTypeAirPlay = 'airp';
inline constexpr UInt32 kAudioDeviceTransportTypeThunderbolt = 'thun';

// Status codes of the hardware interface.
inline constexpr OSStatus kAudioHardwareNoError = 0;
inline constexpr OSStatus kAudioHardwareNotRunningError = 'stop';
inline constexpr OSStatus kAudioHardwareUnspecifiedError = 'what';
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = 'who?';
inline constexpr OSStatus kAudioHardwareBadPropertySizeError = '!siz';
inline constexpr OSStatus kAudioHardwareIllegalOperationError = 'nope';
inline constexpr OSStatus kAudioHardwareBadObjectError = '!obj';
inline constexpr OSStatus kAudioHardwareBadDeviceError = '!dev';
inline constexpr OSStatus kAudioHardwareBadStreamError = '!str';
inline constexpr OSStatus kAudioHardwareUnsupportedOperationError = 'unop';
inline constexpr OSStatus kAudioDeviceUnsupportedFormatError = '!dat';
// Status codes of the codec and format services (the stream layer maps them).
inline constexpr OSStatus kAudioCodecUnspecifiedError = 'what';
inline constexpr OSStatus kAudioCodecUnknownPropertyError = 'who?';
inline constexpr OSStatus kAudioCodecBadPropertySizeError = '!siz';
inline constexpr OSStatus kAudioCodecIllegalOperationError = 'nope';
inline constexpr OSStatus kAudioCodecUnsupportedFormatError = '!dat';
inline constexpr OSStatus kAudioCodecStateError = '!stt';
inline constexpr OSStatus kAudioCodecNotEnoughBufferSpaceError = '!buf';
inline constexpr OSStatus kAudioFormatUnsupportedDataFormatError = 'fmt?';
inline constexpr OSStatus kAudio_ParamError = -50;

// Stream formats.
struct AudioStreamBasicDescription {
  Float64 mSampleRate;
  AudioFormatID mFormatID;
  AudioFormatFlags mFormatFlags;
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  UInt32 mReserved;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

inline constexpr AudioFormatID kAudioFormatLinearPCM = 'lpcm';
inline constexpr AudioFormatFlags kAudioFormatFlagIsFloat = 1U << 0;
inline constexpr AudioFormatFlags kAudioFormatFlagIsBigEndian = 1U << 1;
inline constexpr AudioFormatFlags kAudioFormatFlagIsSignedInteger = 1U << 2;
inline constexpr AudioFormatFlags kAudioFormatFlagIsPacked = 1U << 3;
inline constexpr AudioFormatFlags kAudioFormatFlagIsAlignedHigh = 1U << 4;
inline constexpr AudioFormatFlags kAudioFormatFlagIsNonInterleaved = 1U << 5;
inline constexpr AudioFormatFlags kAudioFormatFlagsNativeFloatPacked = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
inline constexpr AudioFormatFlags kLinearPCMFormatFlagIsFloat = kAudioFormatFlagIsFloat;
inline constexpr AudioFormatFlags kLinearPCMFormatFlagIsSignedInteger = kAudioFormatFlagIsSignedInteger;
inline constexpr AudioFormatFlags kLinearPCMFormatFlagIsPacked = kAudioFormatFlagIsPacked;
inline constexpr AudioFormatFlags kLinearPCMFormatFlagIsNonInterleaved = kAudioFormatFlagIsNonInterleaved;

struct AudioValueRange {
  Float64 mMinimum;
  Float64 mMaximum;
};

struct AudioBuffer {
  UInt32 mNumberChannels;
  UInt32 mDataByteSize;
  void* mData;
};

// A variable-length list: mBuffers holds mNumberBuffers entries.
struct AudioBufferList {
  UInt32 mNumberBuffers;
  AudioBuffer mBuffers[1];
};

// Bytes an AudioBufferList of `buffers` entries takes.
constexpr UInt32 audio_buffer_list_size(UInt32 buffers) {
  return static_cast<UInt32>(offsetof(AudioBufferList, mBuffers) + buffers * sizeof(AudioBuffer));
}

struct SMPTETime {
  SInt16 mSubframes;
  SInt16 mSubframeDivisor;
  UInt32 mCounter;
  UInt32 mType;
  UInt32 mFlags;
  SInt16 mHours;
  SInt16 mMinutes;
  SInt16 mSeconds;
  SInt16 mFrames;
};

struct AudioTimeStamp {
  Float64 mSampleTime;
  UInt64 mHostTime;
  Float64 mRateScalar;
  UInt64 mWordClockTime;
  SMPTETime mSMPTETime;
  UInt32 mFlags;
  UInt32 mReserved;
};

inline constexpr UInt32 kAudioTimeStampSampleTimeValid = 1U << 0;
inline constexpr UInt32 kAudioTimeStampHostTimeValid = 1U << 1;
inline constexpr UInt32 kAudioTimeStampRateScalarValid = 1U << 2;
