// The plug-in's entry: the factory the host finds by name in the bundle
// description, IUnknown reference counting, Initialize, and the device and
// client calls this plug-in does not support or does not track.
#include "driver/detail/driver_state.h"
#include "driver/detail/entry_points.h"

namespace orvena::driver {

namespace {

bool is_uuid(CFUUIDRef uuid, const CFUUIDBytes& bytes) { return CFEqual(uuid, platform::constant_uuid(bytes)); }

}  // namespace

HRESULT ORVE_QueryInterface(void* driver, REFIID uuid, LPVOID* out_interface) noexcept {
  if (!is_our_driver(driver) || out_interface == nullptr) return kAudioHardwareBadObjectError;
  const CFUUIDRef requested = CFUUIDCreateFromUUIDBytes(kCFAllocatorDefault, uuid);
  const bool known = is_uuid(requested, IUnknownUUIDBytes) || is_uuid(requested, kAudioServerPlugInDriverInterfaceUUIDBytes);
  CFRelease(requested);
  if (!known) return E_NOINTERFACE;
  {
    StateLock lock;
    ++gRefCount;
  }
  *out_interface = driver_reference();
  return S_OK;
}

ULONG ORVE_AddRef(void* driver) noexcept {
  if (!is_our_driver(driver)) return 0;
  StateLock lock;
  return ++gRefCount;
}

ULONG ORVE_Release(void* driver) noexcept {
  if (!is_our_driver(driver)) return 0;
  StateLock lock;
  // The plug-in's objects are statics: a count of 0 frees nothing.
  if (gRefCount > 0) --gRefCount;
  return gRefCount;
}

OSStatus ORVE_Initialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host) noexcept {
  if (!is_our_driver(driver)) return kAudioHardwareBadObjectError;
  // No lock: the host initialises before it starts any I/O.
  gHost = host;
  gHostTicksPerFrame = host_ticks_per_frame(gSampleRate);
  return kAudioHardwareNoError;
}

OSStatus ORVE_CreateDevice(AudioServerPlugInDriverRef, CFDictionaryRef, const AudioServerPlugInClientInfo*,
                           AudioObjectID*) noexcept {
  return kAudioHardwareUnsupportedOperationError;
}

OSStatus ORVE_DestroyDevice(AudioServerPlugInDriverRef, AudioObjectID) noexcept {
  return kAudioHardwareUnsupportedOperationError;
}

OSStatus ORVE_AddDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID device,
                              const AudioServerPlugInClientInfo*) noexcept {
  if (!is_our_driver(driver) || !is_device(device)) return kAudioHardwareBadObjectError;
  return kAudioHardwareNoError;
}

OSStatus ORVE_RemoveDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                 const AudioServerPlugInClientInfo*) noexcept {
  if (!is_our_driver(driver) || !is_device(device)) return kAudioHardwareBadObjectError;
  return kAudioHardwareNoError;
}

}  // namespace orvena::driver

// The factory named in the bundle description; the plug-in's only exported symbol.
extern "C" __attribute__((visibility("default"))) void* ORVENA_Create(CFAllocatorRef, CFUUIDRef requested_type) {
  using namespace orvena::driver;
  if (requested_type == nullptr || !is_uuid(requested_type, kAudioServerPlugInTypeUUIDBytes)) return nullptr;
  return driver_reference();
}
