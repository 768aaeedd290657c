/*
 * Reads an object's name property as a CFString and copies it into a std::string, turning each
 * failure into an empty optional.
 */
#include "platform/coreaudio/object_name.h"

#include <array>

#include "platform/coreaudio/audio_hardware.h"
#include "platform/corefoundation/cf_string.h"

namespace orvena::coreaudio {

std::optional<std::string> object_name(AudioObjectID object) {
  const AudioObjectPropertyAddress address{kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  CFStringRef text = nullptr;
  UInt32 size = sizeof text;
  if (AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &text) != kAudioHardwareNoError ||
      text == nullptr) {
    return std::nullopt;
  }
  // The caller owns the string it receives.
  std::array<char, 512> buffer{};
  // This fails when the UTF-8 text and its terminator do not fit the 512 bytes, so a long name
  // gives no result, not a cut one.
  const bool copied = CFStringGetCString(text, buffer.data(), buffer.size(), kCFStringEncodingUTF8);
  // Released before the check, so both outcomes give up the reference.
  CFRelease(text);
  if (!copied) return std::nullopt;
  return std::string(buffer.data());
}

}  // namespace orvena::coreaudio
