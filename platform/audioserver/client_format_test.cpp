/*
 * Tests both channel conversions with small tables of frames, comparing whole output buffers for
 * exact equality; the number of frames in a case follows from the size of its expected output.
 */
#include "platform/audioserver/client_format.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvena::audioserver {
namespace {

TEST(ClientFormat, RenderClientsMixIntoTheDeviceLayout) {
  struct Case {
    const char* name;
    std::uint32_t client_channels;
    std::vector<float> client;
    std::uint32_t device_channels;
    std::vector<float> expected;  // added to a mix that held 1.0 everywhere
  };
  // The mix starts at 1.0, so adding and overwriting give different results. In the last case
  // client channel 1 holds -0.5, and device channels 1 and 2 both become 0.5.
  const Case cases[] = {
      {"mono on both sides", 1, {0.25f, -0.5f}, 2, {1.25f, 1.25f, 0.5f, 0.5f}},
      {"stereo as is", 2, {0.25f, -0.5f, 0.125f, 0.0f}, 2, {1.25f, 0.5f, 1.125f, 1.0f}},
      {"extra channels dropped", 3, {0.25f, -0.5f, 9.0f}, 2, {1.25f, 0.5f}},
      {"last channel repeated", 2, {0.25f, -0.5f}, 3, {1.25f, 0.5f, 0.5f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> mix(c.expected.size(), 1.0f);
    // The first case expects 4 samples on 2 channels, hence 2 frames.
    const auto frames = static_cast<std::uint32_t>(c.expected.size() / c.device_channels);
    mix_client_into_device_rt(c.client.data(), c.client_channels, mix.data(), c.device_channels, frames);
    EXPECT_EQ(mix, c.expected);
  }
}

TEST(ClientFormat, CaptureClientsReceiveTheirOwnLayout) {
  struct Case {
    const char* name;
    std::uint32_t device_channels;
    std::vector<float> device;
    std::uint32_t client_channels;
    std::vector<float> expected;
  };
  // Exact comparison works here: the other values are binary fractions, and doubling 0.3 and
  // halving it again returns the same float.
  const Case cases[] = {
      {"mono gets the average", 2, {0.25f, 0.75f, -1.0f, 0.0f}, 1, {0.5f, -0.5f}},
      {"equal channels come back exactly", 2, {0.3f, 0.3f}, 1, {0.3f}},
      {"stereo as is", 2, {0.25f, 0.75f}, 2, {0.25f, 0.75f}},
      {"missing channels are silent", 1, {0.25f}, 2, {0.25f, 0.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from 9.0 shows that silent channels are written as zero and not merely left alone.
    std::vector<float> client(c.expected.size(), 9.0f);
    const auto frames = static_cast<std::uint32_t>(c.expected.size() / c.client_channels);
    device_to_client_rt(c.device.data(), c.device_channels, client.data(), c.client_channels, frames);
    EXPECT_EQ(client, c.expected);
  }
}

}  // namespace
}  // namespace orvena::audioserver
