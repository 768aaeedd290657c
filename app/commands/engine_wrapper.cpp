/*
 * Lends the live engine to a calibration through a narrow adapter that exists only while the
 * wrapper's mutex is held. Voice enrolment goes through a second adapter, which shares ownership
 * of the voice lock and so does not depend on the first.
 */
#include "app/commands/engine_wrapper.h"

namespace orvena::app {
namespace {

class VoiceLockEnrolment final : public VoiceEnrolment {
 public:
  explicit VoiceLockEnrolment(std::shared_ptr<voicelock::VoiceLock> voice_lock) : voice_lock_(std::move(voice_lock)) {}
  bool model_present() const override { return voice_lock_->model_present(); }
  Expected<voicelock::Voiceprint> enroll_processed(std::span<const float> samples) override {
    return voice_lock_->enroll_processed(samples);
  }

 private:
  std::shared_ptr<voicelock::VoiceLock> voice_lock_;
};

// Lives only while the wrapper's mutex is held.
class LockedEngine final : public CalibrationEngine {
 public:
  explicit LockedEngine(engine::Engine& engine) : engine_(engine) {}
  void apply_pipeline_config(const engine::PipelineConfig& config) override { engine_.apply_pipeline_config(config); }
  std::shared_ptr<VoiceEnrolment> voice_lock() override {
    // Shares the voice lock, so the enrolment stays usable after this adapter is gone.
    return std::make_shared<VoiceLockEnrolment>(engine_.voice_lock);
  }
  std::uint8_t strength() const override { return engine_.strength(); }

 private:
  engine::Engine& engine_;
};

}  // namespace

// The mutex is not recursive: a body that locks it again, directly or through another command,
// would deadlock.
void with_calibration_engine(EngineWrapper& wrapper, const std::function<void(CalibrationEngine&)>& body) {
  std::lock_guard lock(wrapper.mutex);
  LockedEngine engine(wrapper.engine);
  body(engine);
}

}  // namespace orvena::app
