// A CoreAudio property listener that owns its closure. Dropping it removes
// the CoreAudio listener (which waits for a call in flight) unless that was
// already done, then frees the closure.
//
//   auto listener = PropertyListener::create(device_id, address, [] { ... });
//   if (!listener) return listener.error();   // the failing status
#pragma once

#include <functional>
#include <memory>

#include "audio-io/result.h"
#include "platform/coreaudio/audio_hardware.h"

namespace orvena::audio_io {

// Every listener of the layer enters here: calls the boxed closure and returns 0.
extern "C" OSStatus property_listener_handler_shim(AudioObjectID object, UInt32 number_addresses,
                                                   const AudioObjectPropertyAddress* addresses, void* client_data);

class PropertyListener {
 public:
  static Result<std::unique_ptr<PropertyListener>, OSStatus> create(AudioObjectID object,
                                                                    AudioObjectPropertyAddress address,
                                                                    std::function<void()> closure);
  ~PropertyListener();
  PropertyListener(const PropertyListener&) = delete;
  PropertyListener& operator=(const PropertyListener&) = delete;

  // Removes the CoreAudio listener now and returns its status; the drop then
  // only frees the closure.
  OSStatus remove();

 private:
  using Closure = std::function<void()>;
  PropertyListener(AudioObjectID object, AudioObjectPropertyAddress address, std::function<void()> closure);

  AudioObjectID object_;
  AudioObjectPropertyAddress address_;
  // The shim copies the shared pointer before calling, so the closure lives
  // through a call even when the call itself drops this listener.
  std::unique_ptr<std::shared_ptr<Closure>> box_;
  bool removed_ = false;
};

}  // namespace orvena::audio_io
