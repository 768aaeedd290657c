#include "platform/coreaudio/driven_output.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace orvena::coreaudio {
namespace {

// The cushion the client asks for holds right after its push; between two
// pushes the listener has played part of it, and a gap primed then is to
// end at the same level.
TEST(DrivenOutput, ThePrimeFollowsWhatTheListenerPlayedSinceTheLastPush) {
  constexpr std::uint32_t kRate = 48000;
  constexpr std::uint64_t kPushedAt = 5'000'000'000;
  struct Case {
    const char* name;
    std::uint64_t prime;
    std::uint64_t now_ns;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"at the push", 1920, kPushedAt, 1920},
      {"5 ms after it", 1920, kPushedAt + 5'000'000, 1680},
      {"a late push: at most a frame less", 1920, kPushedAt + 40'000'000, 1440},
      {"a clock read before the push", 1920, kPushedAt - 1'000'000, 1920},
      {"the client has not said", 0, kPushedAt + 5'000'000, 0},
  };
  for (const Case& c : cases) {
    DrivenOutput output;
    output.start_client();
    output.set_written(480, kPushedAt);
    output.set_prime_frames(c.prime);
    EXPECT_EQ(output.prime_frames(c.now_ns, kRate), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace orvena::coreaudio
