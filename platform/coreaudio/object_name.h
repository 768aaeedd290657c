// The name of an audio object as UTF-8 text, read through the property
// functions (so any provider's object), for code that looks devices up by
// name.
//
//   if (object_name(device) == "ORVENA Microphone") ...
#pragma once

#include <optional>
#include <string>

#include "platform/coreaudio/core_audio_types.h"

namespace orvena::coreaudio {

// kAudioObjectPropertyName, or none when it cannot be read.
std::optional<std::string> object_name(AudioObjectID object);

}  // namespace orvena::coreaudio
