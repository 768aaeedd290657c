// The system default input: which input carries what is played into a
// loop-back output, and making a named input the system default.
//
//   auto mic = virtual_mic_for("ORVENA Output");   // "ORVENA Microphone"
//   if (auto done = set_default_input(mic); !done) log(done.error().message());
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace orvena::engine::platform {

// The input device name paired with the loop-back output `output_name`.
std::string virtual_mic_for(std::string_view output_name);

// Makes the first input device named exactly `name` the system default input.
// Errors: "Entrée « {} » introuvable", or
// "CoreAudio a refusé le changement de micro par défaut (code {})".
Status set_default_input(std::string_view name);

}  // namespace orvena::engine::platform
