// Conversion between a device stream's frames and a client's: both f32
// interleaved at the device's rate, with their own channel counts. Runs on
// the I/O thread: no allocation.
//
//   mix_client_into_device_rt(client, 1, mix, 2, frames);   // mono plays on both sides
//   device_to_client_rt(input, 2, client, 1, frames);       // stereo records as its average
#pragma once

#include <cstdint>

namespace orvena::audioserver {

// Adds the client's frames to the device mix. Device channels past the
// client's repeat the client's last channel; client channels past the
// device's are dropped.
void mix_client_into_device_rt(const float* client, std::uint32_t client_channels, float* device,
                               std::uint32_t device_channels, std::uint32_t frames) noexcept;

// Writes the device's frames in the client's layout. A mono client receives
// the average of the device channels; otherwise client channel c is device
// channel c, or silence past the device's channels.
void device_to_client_rt(const float* device, std::uint32_t device_channels, float* client,
                         std::uint32_t client_channels, std::uint32_t frames) noexcept;

}  // namespace orvena::audioserver
