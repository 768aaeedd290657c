// CoreAudio stand-in: the audio object property interface. Object 1 is the
// system object (device list, default devices); devices and streams come
// from the providers installed in the HAL (see device_provider.h; by default
// the simulated devices of sim/).
//
//   AudioObjectPropertyAddress address{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
//                                      kAudioObjectPropertyElementMain};
//   UInt32 size = 0;
//   AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &size);
//
// Listeners are called on the HAL's notification thread, never on the thread
// that caused the change. Removing a listener waits for a call of it that is
// in flight (unless the removal happens inside that very call).
#pragma once

#include "platform/coreaudio/core_audio_types.h"

extern "C" {

using AudioObjectPropertyListenerProc = OSStatus (*)(AudioObjectID object, UInt32 number_addresses,
                                                     const AudioObjectPropertyAddress* addresses, void* client_data);

Boolean AudioObjectHasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address);
OSStatus AudioObjectIsPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                       Boolean* out_is_settable);
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        UInt32 qualifier_size, const void* qualifier, UInt32* out_size);
// `io_size` holds the buffer size on entry and the bytes written on return.
OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifier_size, const void* qualifier, UInt32* io_size, void* out_data);
OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifier_size, const void* qualifier, UInt32 size, const void* data);
OSStatus AudioObjectAddPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        AudioObjectPropertyListenerProc listener, void* client_data);
OSStatus AudioObjectRemovePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                           AudioObjectPropertyListenerProc listener, void* client_data);

}  // extern "C"
