// What a calibration needs of the audio engine's capture side: find the
// input device, read its name, record a bounded mono take from it. The
// engine's `find_input_device`, `Device` and `MonoRecorder` stand behind
// these; tests put a scripted recorder here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace orvena::engine::calibration {

// A recording in progress on its own capture stream.
class TakeRecorder {
 public:
  virtual ~TakeRecorder() = default;
  // The first stream error, if one happened.
  virtual std::optional<std::string> error() = 0;
  // The take has reached its maximum length.
  virtual bool full() const = 0;
  // The device rate the take is captured at.
  virtual std::uint32_t sample_rate() const = 0;
  // Stops the capture and hands over the take converted to 48 kHz; fails
  // only when the take cannot be converted. Called once; the recorder is
  // spent afterwards.
  virtual Expected<std::vector<float>> finish() = 0;
};

class CaptureDevice {
 public:
  virtual ~CaptureDevice() = default;
  virtual Expected<std::string> name() const = 0;
  // Starts a mono recording (channels averaged) of at most `max_seconds`.
  virtual Expected<std::unique_ptr<TakeRecorder>> start_recording(float max_seconds) = 0;
};

class CaptureDevices {
 public:
  virtual ~CaptureDevices() = default;
  // The device of exactly that name, or without a name the system's default
  // input unless it is virtual, else the first real input.
  virtual Expected<std::unique_ptr<CaptureDevice>> find_input_device(
      const std::optional<std::string>& name) = 0;
};

}  // namespace orvena::engine::calibration
