// How a device provider answers a property call: the size alone, or the
// value copied into the caller's buffer, with the status codes the property
// functions return. Shared by the providers so they answer alike.
//
//   case kAudioDevicePropertyNominalSampleRate:
//     return give_property(rate, io_size, data, size_only);
#pragma once

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "platform/coreaudio/core_audio_types.h"

namespace orvena::coreaudio {

template <class T>
OSStatus give_property(const T& value, UInt32* io_size, void* data, bool size_only) {
  if (size_only) {
    *io_size = sizeof(T);
    return kAudioHardwareNoError;
  }
  if (*io_size < sizeof(T)) return kAudioHardwareBadPropertySizeError;
  std::memcpy(data, &value, sizeof(T));
  *io_size = sizeof(T);
  return kAudioHardwareNoError;
}

// A list property: as many entries as the caller's buffer holds.
template <class T>
OSStatus give_property_list(std::span<const T> values, UInt32* io_size, void* data, bool size_only) {
  const auto bytes = static_cast<UInt32>(values.size() * sizeof(T));
  if (size_only) {
    *io_size = bytes;
    return kAudioHardwareNoError;
  }
  const UInt32 count = std::min<UInt32>(*io_size / sizeof(T), static_cast<UInt32>(values.size()));
  std::memcpy(data, values.data(), count * sizeof(T));
  *io_size = count * static_cast<UInt32>(sizeof(T));
  return kAudioHardwareNoError;
}

template <class T>
OSStatus give_property_list(const std::vector<T>& values, UInt32* io_size, void* data, bool size_only) {
  return give_property_list(std::span<const T>(values), io_size, data, size_only);
}

// kAudioDevicePropertyStreamConfiguration of one scope: one buffer of
// `channels` interleaved channels, or no buffer when the scope has none.
inline OSStatus give_stream_configuration(UInt32 channels, UInt32* io_size, void* data, bool size_only) {
  const UInt32 buffers = channels > 0 ? 1 : 0;
  const UInt32 bytes = audio_buffer_list_size(buffers);
  if (size_only) {
    *io_size = bytes;
    return kAudioHardwareNoError;
  }
  if (*io_size < bytes) return kAudioHardwareBadPropertySizeError;
  auto* list = static_cast<AudioBufferList*>(data);
  list->mNumberBuffers = buffers;
  if (buffers > 0) list->mBuffers[0] = {channels, 0, nullptr};
  *io_size = bytes;
  return kAudioHardwareNoError;
}

}  // namespace orvena::coreaudio
