/*
 * Converts interleaved frames between a client's and a device's channel counts, one frame at a
 * time and without allocating; rendering adds to what the device buffer holds, while capture
 * overwrites the client buffer.
 */
#include "platform/audioserver/client_format.h"

#include <algorithm>

namespace orvena::audioserver {

void mix_client_into_device_rt(const float* client, std::uint32_t client_channels, float* device,
                               std::uint32_t device_channels, std::uint32_t frames) noexcept {
  for (std::uint32_t f = 0; f < frames; ++f) {
    const float* in = client + static_cast<std::size_t>(f) * client_channels;
    float* out = device + static_cast<std::size_t>(f) * device_channels;
    // The client needs at least one channel, as 0 - 1 would wrap. With 2 client and 3 device
    // channels, the indices read are 0, 1, 1.
    for (std::uint32_t c = 0; c < device_channels; ++c) out[c] += in[std::min(c, client_channels - 1)];
  }
}

void device_to_client_rt(const float* device, std::uint32_t device_channels, float* client,
                         std::uint32_t client_channels, std::uint32_t frames) noexcept {
  for (std::uint32_t f = 0; f < frames; ++f) {
    const float* in = device + static_cast<std::size_t>(f) * device_channels;
    float* out = client + static_cast<std::size_t>(f) * client_channels;
    // Averaging keeps the level in range: 0.25 and 0.75 give 0.5.
    if (client_channels == 1) {
      float sum = 0.0f;
      for (std::uint32_t c = 0; c < device_channels; ++c) sum += in[c];
      out[0] = sum / static_cast<float>(device_channels);
      continue;
    }
    for (std::uint32_t c = 0; c < client_channels; ++c) out[c] = c < device_channels ? in[c] : 0.0f;
  }
}

}  // namespace orvena::audioserver
