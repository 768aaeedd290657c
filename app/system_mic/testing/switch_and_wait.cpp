// A run of the program cut down to the system default microphone: the sound
// server's devices (PULSE_SERVER names the server), the setting on, the
// switch to "ORVENA Microphone", then nothing until it is killed. Tests kill
// it to leave the server and the configuration folder as a crash leaves them.
//
//   switch_and_wait CONFIGURATION_FOLDER
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "app/audio_devices.h"
#include "app/system_mic/system_mic.h"

int main(int argc, char** argv) {
  using namespace orvena;
  if (argc != 2) {
    std::fprintf(stderr, "usage: switch_and_wait CONFIGURATION_FOLDER\n");
    return 2;
  }
  auto devices = app::install_audio_devices();
  if (!devices || devices->published == nullptr) {
    std::fprintf(stderr, "no published microphone: %s\n",
                 devices ? "publishing failed" : devices.error().chain().c_str());
    return 1;
  }
  app::SYSTEM_MIC_ENABLED.store(true);
  app::load_previous_default_input(std::filesystem::path(argv[1]));
  app::switch_to_virtual_mic();
  for (;;) pause();
}
