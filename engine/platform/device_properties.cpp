/*
 * Reads device ids, names and input-stream presence directly from CoreAudio properties. Every
 * function makes its own query and keeps nothing between calls, so an id can go stale once its
 * device disappears. Read failures become an empty list, nullopt or false, with the status code
 * dropped.
 */
#include "engine/platform/device_properties.h"

#include "audio-io/text.h"
#include "platform/corefoundation/cf_string.h"
#include "platform/coreaudio/audio_hardware.h"

namespace orvena::engine::platform {
namespace {

// Includes the terminating zero, so a name may take at most 255 bytes of UTF-8.
constexpr CFIndex kNameBufferSize = 256;

}  // namespace

std::vector<std::uint32_t> audio_device_ids() {
  const AudioObjectPropertyAddress address{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  // The list has no fixed length, so its byte size is asked for first and the buffer made to fit.
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &size) != noErr) return {};
  std::vector<std::uint32_t> ids(size / sizeof(std::uint32_t), 0);
  UInt32 returned = static_cast<UInt32>(ids.size() * sizeof(std::uint32_t));
  if (!ids.empty() &&
      AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &returned, ids.data()) != noErr) {
    return {};
  }
  // The second call writes back how many bytes it filled. If a device vanished in between, the
  // unused zero ids are cut off; min keeps the list from growing.
  ids.resize(std::min<std::size_t>(returned / sizeof(std::uint32_t), ids.size()));
  return ids;
}

std::optional<std::string> audio_device_name(std::uint32_t id) {
  const AudioObjectPropertyAddress address{kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  CFStringRef name = nullptr;
  UInt32 size = sizeof name;
  if (AudioObjectGetPropertyData(id, &address, 0, nullptr, &size, &name) != noErr || name == nullptr) {
    return std::nullopt;
  }
  char buffer[kNameBufferSize] = {};
  const bool copied = CFStringGetCString(name, buffer, kNameBufferSize, kCFStringEncodingUTF8);
  // The property read hands over a reference the caller owns. It is released before the result is
  // tested, so the failing path does not leak it.
  CFRelease(name);
  if (!copied) return std::nullopt;
  return audio_io::utf8_lossy(buffer);
}

bool has_input_streams(std::uint32_t id) {
  const AudioObjectPropertyAddress address{kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput,
                                           kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  // Asking for the size of the stream list is enough: zero bytes means no input streams, and the
  // ids themselves are not needed.
  return AudioObjectGetPropertyDataSize(id, &address, 0, nullptr, &size) == noErr && size != 0;
}

}  // namespace orvena::engine::platform
