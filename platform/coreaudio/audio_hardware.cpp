/*
 * Implements the C property calls on audio objects as a thin layer over the HAL. The calls turn
 * the caller's address pointer into a reference, so a null one is answered here; ids, qualifiers,
 * sizes and buffers go on as given, and the HAL's status comes back unchanged. The namespace
 * functions at the end reach the HAL to install providers, drive devices, flush notifications and
 * count listeners and running I/O. No state is kept in this layer.
 */
#include "platform/coreaudio/audio_hardware.h"

#include "platform/coreaudio/detail/hal.h"

using orvena::coreaudio::detail::Hal;

// A null address answers false, because a Boolean has no room for an error status.
Boolean AudioObjectHasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address) {
  return address != nullptr && Hal::active().has_property(object, *address);
}

// Only the address is checked here; `out_is_settable` goes down as given, null included.
OSStatus AudioObjectIsPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                       Boolean* out_is_settable) {
  if (address == nullptr) return kAudio_ParamError;
  return Hal::active().is_property_settable(object, *address, out_is_settable);
}

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        UInt32 qualifier_size, const void* qualifier, UInt32* out_size) {
  if (address == nullptr) return kAudio_ParamError;
  return Hal::active().get_property_data_size(object, *address, qualifier_size, qualifier, out_size);
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifier_size, const void* qualifier, UInt32* io_size, void* out_data) {
  if (address == nullptr) return kAudio_ParamError;
  return Hal::active().get_property_data(object, *address, qualifier_size, qualifier, io_size, out_data);
}

OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifier_size, const void* qualifier, UInt32 size, const void* data) {
  if (address == nullptr) return kAudio_ParamError;
  return Hal::active().set_property_data(object, *address, qualifier_size, qualifier, size, data);
}

OSStatus AudioObjectAddPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        AudioObjectPropertyListenerProc listener, void* client_data) {
  if (address == nullptr) return kAudio_ParamError;
  return Hal::active().add_listener(object, *address, listener, client_data);
}

// Pass the same listener and client_data as when adding; a second removal of the same pair is
// answered with kAudioHardwareUnknownPropertyError.
OSStatus AudioObjectRemovePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                           AudioObjectPropertyListenerProc listener, void* client_data) {
  if (address == nullptr) return kAudio_ParamError;
  return Hal::active().remove_listener(object, *address, listener, client_data);
}

namespace orvena::coreaudio {

// Installs first and flushes second, so the flush also covers notifications queued by the switch
// itself. This goes through instance(), the functions below through active().
void install_providers(std::vector<std::shared_ptr<DeviceProvider>> providers) {
  Hal::instance().install(std::move(providers));
  Hal::instance().flush_notifications();
}

Expected<std::unique_ptr<DrivenClock>> drive_device_clock(AudioObjectID device) {
  return Hal::active().drive_clock(device);
}

std::shared_ptr<DrivenOutput> device_driven_output(AudioObjectID device) {
  return Hal::active().driven_output(device);
}

void flush_notifications() { Hal::active().flush_notifications(); }
std::size_t property_listener_count() { return Hal::active().listener_count(); }
std::size_t running_device_io_count() { return Hal::active().running_io_threads(); }
void fail_default_device_changes(OSStatus status) { Hal::active().fail_default_device_changes(status); }

}  // namespace orvena::coreaudio
