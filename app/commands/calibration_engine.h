// The engine as a calibration sees it while holding the shell's engine mutex:
// apply the derived configuration, reach Voice Lock, read the strength. The
// shell's `Engine` and `VoiceLock` stand behind these (engine_wrapper.h).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/error.h"
#include "engine/pipeline_config.h"
#include "engine/voicelock/voiceprint.h"

namespace orvena::app {

class VoiceEnrolment {
 public:
  virtual ~VoiceEnrolment() = default;
  // A speaker model has been loaded.
  virtual bool model_present() const = 0;
  // Enrols the user from 48 kHz speech that went through the processing
  // chain and installs the new voiceprint; returns it for voiceprint.json.
  // Takes its own lock.
  virtual Expected<voicelock::Voiceprint> enroll_processed(std::span<const float> samples) = 0;
};

class CalibrationEngine {
 public:
  virtual ~CalibrationEngine() = default;
  virtual void apply_pipeline_config(const engine::PipelineConfig& config) = 0;
  // A shared handle that stays valid after the engine mutex is released.
  virtual std::shared_ptr<VoiceEnrolment> voice_lock() = 0;
  // The strength byte in force (any value; above 3 means Auto).
  virtual std::uint8_t strength() const = 0;
};

}  // namespace orvena::app
