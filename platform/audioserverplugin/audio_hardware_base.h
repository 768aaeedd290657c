// The audio object vocabulary shared by an audio-server plug-in and its host:
// object, class and property identifiers, the property address, stream formats
// and time stamps, and the hardware status codes. Names and four-character
// codes are the platform's.
//
//   AudioObjectPropertyAddress address{kAudioDevicePropertyNominalSampleRate,
//                                      kAudioObjectPropertyScopeGlobal,
//                                      kAudioObjectPropertyElementMain};
#pragma once

#include "platform/audioserverplugin/four_char_code.h"
#include "platform/corefoundation/cf_base.h"

using AudioObjectID = UInt32;
using AudioClassID = UInt32;
using AudioObjectPropertySelector = UInt32;
using AudioObjectPropertyScope = UInt32;
using AudioObjectPropertyElement = UInt32;
using AudioFormatID = UInt32;
using AudioFormatFlags = UInt32;

struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
};

struct AudioValueRange {
  Float64 mMinimum;
  Float64 mMaximum;
};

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

struct AudioStreamRangedDescription {
  AudioStreamBasicDescription mFormat;
  AudioValueRange mSampleRateRange;
};
static_assert(sizeof(AudioStreamRangedDescription) == 56);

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

inline constexpr UInt32 kAudioTimeStampSampleTimeValid = 1u << 0;
inline constexpr UInt32 kAudioTimeStampHostTimeValid = 1u << 1;

struct AudioBuffer {
  UInt32 mNumberChannels;
  UInt32 mDataByteSize;
  void* mData;
};

// One buffer per stream of the device, in stream order.
struct AudioBufferList {
  UInt32 mNumberBuffers;
  AudioBuffer mBuffers[1];
};

using orvena::platform::four_char_code;

// Objects.
inline constexpr AudioObjectID kAudioObjectUnknown = 0;
inline constexpr AudioObjectID kAudioObjectPlugInObject = 1;
inline constexpr AudioObjectID kAudioObjectSystemObject = 1;

// Classes.
inline constexpr AudioClassID kAudioObjectClassID = four_char_code("aobj");
inline constexpr AudioClassID kAudioPlugInClassID = four_char_code("aplg");
inline constexpr AudioClassID kAudioDeviceClassID = four_char_code("adev");
inline constexpr AudioClassID kAudioStreamClassID = four_char_code("astr");

// Scopes and elements.
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = four_char_code("glob");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = four_char_code("inpt");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = four_char_code("outp");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopePlayThrough = four_char_code("ptru");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeWildcard = four_char_code("****");
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;
inline constexpr AudioObjectPropertySelector kAudioObjectPropertySelectorWildcard = four_char_code("****");

// Properties of every object.
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyBaseClass = four_char_code("bcls");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyClass = four_char_code("clas");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyOwner = four_char_code("stdv");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyName = four_char_code("lnam");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyManufacturer = four_char_code("lmak");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyOwnedObjects = four_char_code("ownd");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyControlList = four_char_code("ctrl");

// Properties of the system object.
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = four_char_code("dev#");

// Plug-in properties.
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyBoxList = four_char_code("box#");
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyDeviceList = four_char_code("dev#");
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyTranslateUIDToBox = four_char_code("uidb");
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyTranslateUIDToDevice = four_char_code("uidd");
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyResourceBundle = four_char_code("rsrc");

// Device properties.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = four_char_code("uid ");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyModelUID = four_char_code("muid");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyTransportType = four_char_code("tran");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyRelatedDevices = four_char_code("akin");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyClockDomain = four_char_code("clkd");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsAlive = four_char_code("livn");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsRunning = four_char_code("goin");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyIsHidden = four_char_code("hidn");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyZeroTimeStampPeriod = four_char_code("ring");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = four_char_code("nsrt");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyAvailableNominalSampleRates = four_char_code("nsr#");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreams = four_char_code("stm#");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyPreferredChannelsForStereo = four_char_code("dch2");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceCanBeDefaultDevice = four_char_code("dflt");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceCanBeDefaultSystemDevice = four_char_code("sflt");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyLatency = four_char_code("ltnc");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertySafetyOffset = four_char_code("saft");
// Answered by the host for every device, not by a plug-in.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamConfiguration = four_char_code("slay");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamFormat = four_char_code("sfmt");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSize = four_char_code("fsiz");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSizeRange = four_char_code("fsz#");

// Stream properties.
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyIsActive = four_char_code("sact");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyDirection = four_char_code("sdir");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyTerminalType = four_char_code("term");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyStartingChannel = four_char_code("schn");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyLatency = four_char_code("ltnc");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyVirtualFormat = four_char_code("sfmt");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyPhysicalFormat = four_char_code("pft ");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyAvailableVirtualFormats = four_char_code("sfma");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyAvailablePhysicalFormats = four_char_code("pfta");

// Property values.
inline constexpr UInt32 kAudioDeviceTransportTypeUSB = four_char_code("usb ");
inline constexpr UInt32 kAudioDeviceTransportTypeVirtual = four_char_code("virt");
inline constexpr UInt32 kAudioStreamTerminalTypeMicrophone = four_char_code("micr");
inline constexpr UInt32 kAudioStreamTerminalTypeSpeaker = four_char_code("spkr");

// Formats.
inline constexpr AudioFormatID kAudioFormatLinearPCM = four_char_code("lpcm");
inline constexpr AudioFormatFlags kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr AudioFormatFlags kAudioFormatFlagIsBigEndian = 1u << 1;
inline constexpr AudioFormatFlags kAudioFormatFlagIsSignedInteger = 1u << 2;
inline constexpr AudioFormatFlags kAudioFormatFlagIsPacked = 1u << 3;
inline constexpr AudioFormatFlags kAudioFormatFlagIsNonInterleaved = 1u << 5;

// Status codes.
inline constexpr OSStatus kAudioHardwareNoError = 0;
inline constexpr OSStatus kAudioHardwareNotRunningError = static_cast<OSStatus>(four_char_code("stop"));
inline constexpr OSStatus kAudioHardwareUnspecifiedError = static_cast<OSStatus>(four_char_code("what"));
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = static_cast<OSStatus>(four_char_code("who?"));
inline constexpr OSStatus kAudioHardwareBadPropertySizeError = static_cast<OSStatus>(four_char_code("!siz"));
inline constexpr OSStatus kAudioHardwareIllegalOperationError = static_cast<OSStatus>(four_char_code("nope"));
inline constexpr OSStatus kAudioHardwareBadObjectError = static_cast<OSStatus>(four_char_code("!obj"));
inline constexpr OSStatus kAudioHardwareBadDeviceError = static_cast<OSStatus>(four_char_code("!dev"));
inline constexpr OSStatus kAudioHardwareBadStreamError = static_cast<OSStatus>(four_char_code("!str"));
inline constexpr OSStatus kAudioHardwareUnsupportedOperationError = static_cast<OSStatus>(four_char_code("unop"));
inline constexpr OSStatus kAudioDeviceUnsupportedFormatError = static_cast<OSStatus>(four_char_code("!dat"));
