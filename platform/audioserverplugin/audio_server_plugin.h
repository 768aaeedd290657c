// The audio-server plug-in interface: the COM-style driver interface table a
// plug-in hands to the audio server, the host interface the server hands back,
// the I/O cycle record and operation codes, and the CFPlugIn factory
// convention that connects the two.
//
// The server finds a factory function by name in the bundle description, calls
// it with kAudioServerPlugInTypeUUID, asks the returned IUnknown for
// kAudioServerPlugInDriverInterfaceUUID and then calls through the table:
//
//   auto* unknown = static_cast<IUnknownVTbl**>(factory(kCFAllocatorDefault, type_uuid));
//   AudioServerPlugInDriverRef driver = nullptr;
//   (*unknown)->QueryInterface(unknown, interface_bytes, reinterpret_cast<LPVOID*>(&driver));
//   (*driver)->Initialize(driver, host);
#pragma once

#include <sys/types.h>

#include "platform/audioserverplugin/audio_hardware_base.h"
#include "platform/corefoundation/cf_string.h"
#include "platform/corefoundation/cf_uuid.h"

// COM basics of the CFPlugIn convention.
using HRESULT = SInt32;
using ULONG = UInt32;
using LPVOID = void*;
using REFIID = CFUUIDBytes;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80000004u);

// Property lists and dictionaries exist only as opaque references here: the
// plug-ins of this system keep no storage and create no devices.
using CFPropertyListRef = CFTypeRef;
using CFDictionaryRef = const struct CFDictionaryObject*;

// The factory every plug-in bundle names under CFPlugInFactories.
using CFPlugInFactoryFunction = void* (*)(CFAllocatorRef allocator, CFUUIDRef type_uuid);

// The IUnknown part every interface table starts with.
struct IUnknownVTbl {
  void* _reserved;
  HRESULT (*QueryInterface)(void* this_pointer, REFIID uuid, LPVOID* out_interface);
  ULONG (*AddRef)(void* this_pointer);
  ULONG (*Release)(void* this_pointer);
};

// The plug-in type and interface identifiers, as UUID text and as the bytes
// the CFPlugIn convention passes around.
inline constexpr const char* kAudioServerPlugInTypeUUIDText = "443ABAB8-E7B3-491A-B985-BEB9187030DB";
inline constexpr CFUUIDBytes kAudioServerPlugInTypeUUIDBytes = {
    0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB};
inline constexpr CFUUIDBytes kAudioServerPlugInDriverInterfaceUUIDBytes = {
    0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00, 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17};
inline constexpr CFUUIDBytes IUnknownUUIDBytes = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

namespace orvena::platform {
// The constant CFUUID for these bytes: looked up, never created, so nothing
// needs releasing.
inline CFUUIDRef constant_uuid(const CFUUIDBytes& b) {
  return CFUUIDGetConstantUUIDWithBytes(kCFAllocatorDefault, b.byte0, b.byte1, b.byte2, b.byte3, b.byte4, b.byte5,
                                        b.byte6, b.byte7, b.byte8, b.byte9, b.byte10, b.byte11, b.byte12, b.byte13,
                                        b.byte14, b.byte15);
}
}  // namespace orvena::platform

// I/O operations of a cycle.
inline constexpr UInt32 kAudioServerPlugInIOOperationThread = four_char_code("thrd");
inline constexpr UInt32 kAudioServerPlugInIOOperationCycle = four_char_code("cycl");
inline constexpr UInt32 kAudioServerPlugInIOOperationReadInput = four_char_code("read");
inline constexpr UInt32 kAudioServerPlugInIOOperationConvertInput = four_char_code("cinp");
inline constexpr UInt32 kAudioServerPlugInIOOperationProcessInput = four_char_code("pinp");
inline constexpr UInt32 kAudioServerPlugInIOOperationProcessOutput = four_char_code("pout");
inline constexpr UInt32 kAudioServerPlugInIOOperationMixOutput = four_char_code("mixo");
inline constexpr UInt32 kAudioServerPlugInIOOperationProcessMix = four_char_code("pmix");
inline constexpr UInt32 kAudioServerPlugInIOOperationConvertMix = four_char_code("cmix");
inline constexpr UInt32 kAudioServerPlugInIOOperationWriteMix = four_char_code("rite");

// One I/O cycle of a device: the input time is where this cycle reads, the
// output time where it writes, both on the device's zero-time-stamp timeline.
struct AudioServerPlugInIOCycleInfo {
  UInt64 mIOCycleCounter;
  UInt32 mNominalIOBufferFrameSize;
  AudioTimeStamp mInputTime;
  AudioTimeStamp mOutputTime;
  AudioTimeStamp mMainHostTime;
  AudioTimeStamp mDeviceHostTime;
};

struct AudioServerPlugInClientInfo {
  UInt32 mClientID;
  pid_t mProcessID;
  Boolean mIsNativeEndian;
  CFStringRef mBundleID;
};

struct AudioServerPlugInHostInterface;
using AudioServerPlugInHostRef = const AudioServerPlugInHostInterface*;

// What the server offers a plug-in. Every entry takes the host reference the
// plug-in received in Initialize.
struct AudioServerPlugInHostInterface {
  OSStatus (*PropertiesChanged)(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 address_count,
                                const AudioObjectPropertyAddress* addresses);
  OSStatus (*CopyFromStorage)(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef* out_data);
  OSStatus (*WriteToStorage)(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef data);
  OSStatus (*DeleteFromStorage)(AudioServerPlugInHostRef host, CFStringRef key);
  // Asks the server to stop I/O on the device, call the plug-in's
  // PerformDeviceConfigurationChange, and resume: the only safe moment to
  // change a device's format.
  OSStatus (*RequestDeviceConfigurationChange)(AudioServerPlugInHostRef host, AudioObjectID device,
                                               UInt64 change_action, void* change_info);
};

struct AudioServerPlugInDriverInterface;
using AudioServerPlugInDriverRef = AudioServerPlugInDriverInterface**;

// The driver interface table, in the platform's slot order.
struct AudioServerPlugInDriverInterface {
  void* _reserved;
  HRESULT (*QueryInterface)(void* driver, REFIID uuid, LPVOID* out_interface);
  ULONG (*AddRef)(void* driver);
  ULONG (*Release)(void* driver);
  OSStatus (*Initialize)(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
  OSStatus (*CreateDevice)(AudioServerPlugInDriverRef driver, CFDictionaryRef description,
                           const AudioServerPlugInClientInfo* client_info, AudioObjectID* out_device);
  OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef driver, AudioObjectID device);
  OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                              const AudioServerPlugInClientInfo* client_info);
  OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                 const AudioServerPlugInClientInfo* client_info);
  OSStatus (*PerformDeviceConfigurationChange)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                               UInt64 change_action, void* change_info);
  OSStatus (*AbortDeviceConfigurationChange)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                             UInt64 change_action, void* change_info);
  Boolean (*HasProperty)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client_process,
                         const AudioObjectPropertyAddress* address);
  OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client_process,
                                 const AudioObjectPropertyAddress* address, Boolean* out_is_settable);
  OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client_process,
                                  const AudioObjectPropertyAddress* address, UInt32 qualifier_size,
                                  const void* qualifier, UInt32* out_size);
  OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client_process,
                              const AudioObjectPropertyAddress* address, UInt32 qualifier_size,
                              const void* qualifier, UInt32 in_data_size, UInt32* out_data_size, void* out_data);
  OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client_process,
                              const AudioObjectPropertyAddress* address, UInt32 qualifier_size,
                              const void* qualifier, UInt32 in_data_size, const void* in_data);
  OSStatus (*StartIO)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client_id);
  OSStatus (*StopIO)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client_id);
  OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client_id,
                               Float64* out_sample_time, UInt64* out_host_time, UInt64* out_seed);
  OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client_id,
                                UInt32 operation, Boolean* out_will_do, Boolean* out_will_do_in_place);
  OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client_id,
                               UInt32 operation, UInt32 frame_count, const AudioServerPlugInIOCycleInfo* cycle);
  OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, AudioObjectID stream,
                            UInt32 client_id, UInt32 operation, UInt32 frame_count,
                            const AudioServerPlugInIOCycleInfo* cycle, void* main_buffer, void* secondary_buffer);
  OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client_id,
                             UInt32 operation, UInt32 frame_count, const AudioServerPlugInIOCycleInfo* cycle);
};
