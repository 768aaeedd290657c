// Typed reads of CoreAudio object properties, and the text helper for the
// names the layer reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "audio-io/result.h"
#include "platform/coreaudio/audio_hardware.h"

namespace orvena::audio_io::detail {

template <class T>
Result<T, OSStatus> read_value(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  T value{};
  UInt32 size = sizeof value;
  if (const OSStatus status = AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value); status != noErr) {
    return status;
  }
  return value;
}

// A property holding a list of T: its size first, then the entries returned.
template <class T>
Result<std::vector<T>, OSStatus> read_list(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  UInt32 size = 0;
  if (const OSStatus status = AudioObjectGetPropertyDataSize(object, &address, 0, nullptr, &size); status != noErr) {
    return status;
  }
  std::vector<T> values(size / sizeof(T));
  if (values.empty()) return values;
  if (const OSStatus status = AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, values.data());
      status != noErr) {
    return status;
  }
  values.resize(size / sizeof(T));
  return values;
}

}  // namespace orvena::audio_io::detail
