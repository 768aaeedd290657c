// The program's denoiser in real time against the same chain offline: speech
// in noise goes into a test microphone, the engine cleans it into "ORVENA
// Microphone" and another program records that; the engine's own input is
// recorded too and cleaned again offline, frame for frame as the engine
// does. Once both chains have settled, the two must be the same signal but
// for the delay: a dropout or a slip anywhere shows as a difference.
// Prints figures; bench code.
#pragma once

#include "platform/coreaudio/pulse/testing/test_server.h"

namespace orvena::bench {

int compare_with_offline(coreaudio::pulse::testing::TestServer& server,
                         const coreaudio::pulse::testing::TestMicrophone& microphone, double seconds);

}  // namespace orvena::bench
