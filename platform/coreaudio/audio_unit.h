// AudioUnit stand-in: the HAL output unit ('auou'/'ahal') and the default
// output unit ('auou'/'def '), the subset a capture or render stream uses.
//
//   AudioComponentDescription desc{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
//                                  kAudioUnitManufacturer_Apple, 0, 0};
//   AudioComponent component = AudioComponentFindNext(nullptr, &desc);
//   AudioUnit unit = nullptr;
//   AudioComponentInstanceNew(component, &unit);
//   AudioUnitInitialize(unit);
//   AudioUnitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &device, 4);
//   AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &format, 40);
//   AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &callback, sizeof callback);
//   AudioOutputUnitStart(unit);   // callbacks now run on the device's I/O thread
//   ...
//   AudioOutputUnitStop(unit);    // returns after a callback in flight has finished
//                                 // (call it from another thread than the unit's callbacks)
//   AudioUnitUninitialize(unit);
//   AudioComponentInstanceDispose(unit);
//
// Element 0 is the output bus (client renders into the input scope), element
// 1 the input bus (client reads from the output scope). The client formats
// may differ from the device's in sample type (float 32/64, signed integer
// 8/16/24/32, unsigned integer 8/16/32) and channel count (channel n maps to
// device channel n; missing channels are silent), not in sample rate: a
// client rate other than the device's makes AudioOutputUnitStart fail with
// kAudioUnitErr_FormatNotSupported. Interleaved data only. Any other unit
// property ID (a four-char device property such as 'fsiz' or 'fsz#') is read
// from or written to the current device.
#pragma once

#include "platform/coreaudio/core_audio_types.h"

using AudioComponent = struct AudioComponentObject*;
using AudioComponentInstance = struct AudioUnitObject*;
using AudioUnit = AudioComponentInstance;
using AudioUnitPropertyID = UInt32;
using AudioUnitScope = UInt32;
using AudioUnitElement = UInt32;
using AudioUnitRenderActionFlags = UInt32;

struct AudioComponentDescription {
  OSType componentType;
  OSType componentSubType;
  OSType componentManufacturer;
  UInt32 componentFlags;
  UInt32 componentFlagsMask;
};

inline constexpr OSType kAudioUnitType_Output = 'auou';
inline constexpr OSType kAudioUnitSubType_HALOutput = 'ahal';
inline constexpr OSType kAudioUnitSubType_DefaultOutput = 'def ';
inline constexpr OSType kAudioUnitManufacturer_Apple = 'appl';

inline constexpr AudioUnitScope kAudioUnitScope_Global = 0;
inline constexpr AudioUnitScope kAudioUnitScope_Input = 1;
inline constexpr AudioUnitScope kAudioUnitScope_Output = 2;

inline constexpr AudioUnitPropertyID kAudioUnitProperty_StreamFormat = 8;
inline constexpr AudioUnitPropertyID kAudioUnitProperty_SetRenderCallback = 23;
inline constexpr AudioUnitPropertyID kAudioOutputUnitProperty_CurrentDevice = 2000;
inline constexpr AudioUnitPropertyID kAudioOutputUnitProperty_IsRunning = 2001;
inline constexpr AudioUnitPropertyID kAudioOutputUnitProperty_EnableIO = 2003;
inline constexpr AudioUnitPropertyID kAudioOutputUnitProperty_SetInputCallback = 2005;

inline constexpr OSStatus kAudioUnitErr_InvalidProperty = -10879;
inline constexpr OSStatus kAudioUnitErr_InvalidParameter = -10878;
inline constexpr OSStatus kAudioUnitErr_InvalidElement = -10877;
inline constexpr OSStatus kAudioUnitErr_NoConnection = -10876;
inline constexpr OSStatus kAudioUnitErr_TooManyFramesToProcess = -10874;
inline constexpr OSStatus kAudioUnitErr_FormatNotSupported = -10868;
inline constexpr OSStatus kAudioUnitErr_Uninitialized = -10867;
inline constexpr OSStatus kAudioUnitErr_InvalidScope = -10866;
inline constexpr OSStatus kAudioUnitErr_CannotDoInCurrentContext = -10863;
inline constexpr OSStatus kAudioUnitErr_InvalidPropertyValue = -10851;

extern "C" {

using AURenderCallback = OSStatus (*)(void* in_ref_con, AudioUnitRenderActionFlags* io_action_flags,
                                      const AudioTimeStamp* in_time_stamp, UInt32 in_bus_number,
                                      UInt32 in_number_frames, AudioBufferList* io_data);

struct AURenderCallbackStruct {
  AURenderCallback inputProc;
  void* inputProcRefCon;
};

// The next component after `component` (null: the first) that matches the
// non-zero fields of `description`.
AudioComponent AudioComponentFindNext(AudioComponent component, const AudioComponentDescription* description);
OSStatus AudioComponentInstanceNew(AudioComponent component, AudioComponentInstance* out_instance);
// Stops the unit if it runs, then frees it.
OSStatus AudioComponentInstanceDispose(AudioComponentInstance instance);

OSStatus AudioUnitInitialize(AudioUnit unit);
OSStatus AudioUnitUninitialize(AudioUnit unit);
OSStatus AudioUnitGetPropertyInfo(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope,
                                  AudioUnitElement element, UInt32* out_size, Boolean* out_writable);
OSStatus AudioUnitGetProperty(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                              void* out_data, UInt32* io_size);
OSStatus AudioUnitSetProperty(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                              const void* data, UInt32 size);
// Inside an input callback: copies this cycle's captured frames, in the
// client format of the input bus, into the first buffer of `io_data`.
OSStatus AudioUnitRender(AudioUnit unit, AudioUnitRenderActionFlags* io_action_flags,
                         const AudioTimeStamp* in_time_stamp, UInt32 in_output_bus_number, UInt32 in_number_frames,
                         AudioBufferList* io_data);
OSStatus AudioOutputUnitStart(AudioUnit unit);
OSStatus AudioOutputUnitStop(AudioUnit unit);

}  // extern "C"

namespace orvena::coreaudio {
// Units alive now (created and not yet disposed), for leak checks in tests.
std::size_t live_audio_units();
// Property reads made from inside input callbacks so far, for tests of the
// I/O path.
std::size_t property_reads_in_callbacks();
}  // namespace orvena::coreaudio
