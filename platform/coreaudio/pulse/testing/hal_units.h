// HAL output units as the tests use them: one capturing a device's input into
// memory, one playing a looped signal into a device's output. Test code: the
// callbacks lock and allocate.
//
//   HalCapture capture(device, 1);
//   ASSERT_EQ(capture.start(), 0);
//   ...
//   std::vector<float> heard = capture.samples();
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/coreaudio/audio_unit.h"

namespace orvena::coreaudio::pulse::testing {

// The first HAL device of that exact name with streams in that direction, or unknown.
AudioObjectID find_hal_device(const std::string& name, bool input);
// The HAL's default input or output device.
AudioObjectID default_hal_device(bool input);
// Names of every HAL device, in the HAL's order.
std::vector<std::string> hal_device_names();

// A HAL output unit capturing `device`'s input in `channels` float channels
// at the device's rate, with `callback` as its input callback; not started.
// Null when it cannot be made.
AudioUnit make_input_unit(AudioObjectID device, UInt32 channels, AURenderCallbackStruct callback);
// Stops and disposes of a unit (null: nothing).
void dispose_unit(AudioUnit unit);

class HalCapture {
 public:
  HalCapture(AudioObjectID device, UInt32 channels);
  ~HalCapture();  // stops and disposes of the unit
  OSStatus start();
  OSStatus stop();
  std::vector<float> samples() const;
  std::size_t callbacks() const;
  // When the first captured frame reached the program (ns on the monotonic
  // clock, as now_us() of test_streams.h), once known.
  std::optional<std::uint64_t> first_frame_ns() const;

 private:
  static OSStatus on_input(void* self, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time, UInt32 bus,
                           UInt32 frames, AudioBufferList* data);
  AudioUnit unit_ = nullptr;
  UInt32 channels_;
  mutable std::mutex mutex_;
  std::vector<float> samples_;
  std::size_t callbacks_ = 0;
  std::optional<std::uint64_t> first_frame_ns_;
  Float64 rate_ = 0.0;
  std::vector<float> buffer_;
};

class HalRender {
 public:
  HalRender(AudioObjectID device, UInt32 channels, std::vector<float> signal);
  ~HalRender();
  OSStatus start();

 private:
  static OSStatus on_render(void* self, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time, UInt32 bus,
                            UInt32 frames, AudioBufferList* data);
  AudioUnit unit_ = nullptr;
  std::vector<float> signal_;
  std::size_t position_ = 0;
};

}  // namespace orvena::coreaudio::pulse::testing
