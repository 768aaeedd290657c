// The audio devices the program runs on, installed once at start before the
// engine looks for any: the simulated devices of this machine (or the set
// named by ORVENA_SIM_DEVICES), plus the virtual microphone driver loaded by
// the audio-server stand-in from ORVENA_HAL_PLUGINS or the build's folder.
//
//   if (Status devices = install_audio_devices(); !devices) { ...fatal... }
#pragma once

#include "common/error.h"

namespace orvena::app {

Status install_audio_devices();

}  // namespace orvena::app
