// The part of the audio object vocabulary that only audio-server plug-ins and
// their host use, on top of the CoreAudio stand-in's types (object ids,
// property addresses, stream formats, time stamps, status codes). Names and
// four-character codes are the platform's.
//
//   AudioObjectPropertyAddress address{kAudioDevicePropertyClockDomain,
//                                      kAudioObjectPropertyScopeGlobal,
//                                      kAudioObjectPropertyElementMain};
#pragma once

#include "platform/audioserverplugin/four_char_code.h"
#include "platform/coreaudio/core_audio_types.h"

struct AudioStreamRangedDescription {
  AudioStreamBasicDescription mFormat;
  AudioValueRange mSampleRateRange;
};
static_assert(sizeof(AudioStreamRangedDescription) == 56);

using orvena::platform::four_char_code;

// The plug-in object of every plug-in has this id in the plug-in's own numbering.
inline constexpr AudioObjectID kAudioObjectPlugInObject = 1;

inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopePlayThrough = four_char_code("ptru");

// Properties of every object.
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyBaseClass = four_char_code("bcls");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyOwnedObjects = four_char_code("ownd");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyControlList = four_char_code("ctrl");

// Plug-in properties.
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyBoxList = four_char_code("box#");
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyDeviceList = four_char_code("dev#");
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyTranslateUIDToBox = four_char_code("uidb");
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyTranslateUIDToDevice = four_char_code("uidd");
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyResourceBundle = four_char_code("rsrc");

// Device properties.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyModelUID = four_char_code("muid");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyRelatedDevices = four_char_code("akin");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyClockDomain = four_char_code("clkd");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsRunning = four_char_code("goin");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyIsHidden = four_char_code("hidn");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyZeroTimeStampPeriod = four_char_code("ring");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyPreferredChannelsForStereo = four_char_code("dch2");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceCanBeDefaultDevice = four_char_code("dflt");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceCanBeDefaultSystemDevice = four_char_code("sflt");

// Stream properties.
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyIsActive = four_char_code("sact");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyTerminalType = four_char_code("term");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyStartingChannel = four_char_code("schn");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyLatency = four_char_code("ltnc");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyAvailableVirtualFormats = four_char_code("sfma");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyAvailablePhysicalFormats = four_char_code("pfta");

// Property values.
inline constexpr UInt32 kAudioStreamTerminalTypeMicrophone = four_char_code("micr");
inline constexpr UInt32 kAudioStreamTerminalTypeSpeaker = four_char_code("spkr");
