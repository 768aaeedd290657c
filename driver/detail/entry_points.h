// The entry points of the driver interface table, one file per concern:
// plug_in_entry.cpp (IUnknown, Initialize, devices and clients),
// property_model.cpp (properties), device_clock.cpp (I/O start and stop, zero
// time stamps, rate changes), loopback_io.cpp (the I/O operations).
#pragma once

#include "platform/audioserverplugin/audio_server_plugin.h"

namespace orvena::driver {

HRESULT ORVE_QueryInterface(void* driver, REFIID uuid, LPVOID* out_interface) noexcept;
ULONG ORVE_AddRef(void* driver) noexcept;
ULONG ORVE_Release(void* driver) noexcept;
OSStatus ORVE_Initialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host) noexcept;
OSStatus ORVE_CreateDevice(AudioServerPlugInDriverRef driver, CFDictionaryRef description,
                           const AudioServerPlugInClientInfo* client_info, AudioObjectID* out_device) noexcept;
OSStatus ORVE_DestroyDevice(AudioServerPlugInDriverRef driver, AudioObjectID device) noexcept;
OSStatus ORVE_AddDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID device,
                              const AudioServerPlugInClientInfo* client_info) noexcept;
OSStatus ORVE_RemoveDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                 const AudioServerPlugInClientInfo* client_info) noexcept;
// Applies gPendingSampleRate to both devices whichever one is named, and ignores the action and
// info arguments. It takes gStateMutex itself, so a caller must not hold it; RequestRate closes
// its own lock scope before calling here directly when there is no host.
OSStatus ORVE_PerformDeviceConfigurationChange(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                               UInt64 change_action, void* change_info) noexcept;
// Drops the pending rate for both devices and leaves the current rate, timeline and seed alone. A
// later perform call then succeeds without changing anything.
OSStatus ORVE_AbortDeviceConfigurationChange(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                             UInt64 change_action, void* change_info) noexcept;
Boolean ORVE_HasProperty(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client_process,
                         const AudioObjectPropertyAddress* address) noexcept;
OSStatus ORVE_IsPropertySettable(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client_process,
                                 const AudioObjectPropertyAddress* address, Boolean* out_is_settable) noexcept;
OSStatus ORVE_GetPropertyDataSize(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client_process,
                                  const AudioObjectPropertyAddress* address, UInt32 qualifier_size,
                                  const void* qualifier, UInt32* out_size) noexcept;
OSStatus ORVE_GetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client_process,
                              const AudioObjectPropertyAddress* address, UInt32 qualifier_size, const void* qualifier,
                              UInt32 in_data_size, UInt32* out_data_size, void* out_data) noexcept;
OSStatus ORVE_SetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client_process,
                              const AudioObjectPropertyAddress* address, UInt32 qualifier_size, const void* qualifier,
                              UInt32 in_data_size, const void* in_data) noexcept;
// Counts starts per device and ignores the client id, so each start needs its own StopIO. Only a
// start that finds both counters at zero resets the timeline and the ring.
OSStatus ORVE_StartIO(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client_id) noexcept;
// A stop at zero succeeds and leaves the counter there, since an unsigned wrap would make the
// device look busy for good. The last stop keeps the ring as it is; the next first start empties
// it.
OSStatus ORVE_StopIO(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client_id) noexcept;
OSStatus ORVE_GetZeroTimeStamp(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client_id,
                               Float64* out_sample_time, UInt64* out_host_time, UInt64* out_seed) noexcept;
OSStatus ORVE_WillDoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client_id,
                                UInt32 operation, Boolean* out_will_do, Boolean* out_will_do_in_place) noexcept;
OSStatus ORVE_BeginIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client_id,
                               UInt32 operation, UInt32 frame_count,
                               const AudioServerPlugInIOCycleInfo* cycle) noexcept;
OSStatus ORVE_DoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, AudioObjectID stream,
                            UInt32 client_id, UInt32 operation, UInt32 frame_count,
                            const AudioServerPlugInIOCycleInfo* cycle, void* main_buffer,
                            void* secondary_buffer) noexcept;
OSStatus ORVE_EndIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client_id,
                             UInt32 operation, UInt32 frame_count, const AudioServerPlugInIOCycleInfo* cycle) noexcept;

// Asks for a new nominal rate of both devices (called by SetPropertyData).
OSStatus RequestRate(AudioObjectID device, Float64 rate) noexcept;

}  // namespace orvena::driver
