/*
 * Registers a boxed closure with CoreAudio through a raw client-data pointer and runs it on each
 * notification. create() builds the object first, so the box already has a fixed heap address to
 * hand over; remove() and the destructor unregister with the same object, address, shim and box.
 * The removed_ flag lets that happen at most once.
 */
#include "audio-io/property_listener.h"

namespace orvena::audio_io {

extern "C" OSStatus property_listener_handler_shim(AudioObjectID, UInt32, const AudioObjectPropertyAddress*,
                                                   void* client_data) {
  const std::shared_ptr<std::function<void()>> closure =
      *static_cast<std::shared_ptr<std::function<void()>>*>(client_data);
  (*closure)();
  return 0;
}

PropertyListener::PropertyListener(AudioObjectID object, AudioObjectPropertyAddress address,
                                   std::function<void()> closure)
    : object_(object),
      address_(address),
      box_(std::make_unique<std::shared_ptr<Closure>>(std::make_shared<Closure>(std::move(closure)))) {}

Result<std::unique_ptr<PropertyListener>, OSStatus> PropertyListener::create(AudioObjectID object,
                                                                             AudioObjectPropertyAddress address,
                                                                             std::function<void()> closure) {
  std::unique_ptr<PropertyListener> listener(new PropertyListener(object, address, std::move(closure)));
  const OSStatus status =
      AudioObjectAddPropertyListener(object, &address, property_listener_handler_shim, listener->box_.get());
  if (status != noErr) {
    // Nothing was registered, so the destructor must not try to remove it.
    listener->removed_ = true;
    return status;
  }
  return listener;
}

OSStatus PropertyListener::remove() {
  if (removed_) return noErr;
  // Set before the call, so the destructor does not retry a removal that failed.
  removed_ = true;
  return AudioObjectRemovePropertyListener(object_, &address_, property_listener_handler_shim, box_.get());
}

PropertyListener::~PropertyListener() { (void)remove(); }

}  // namespace orvena::audio_io
