/*
 * Adapts the audio engine's device lookup and recorder to the calibration's capture interfaces.
 * Control runs down a chain: the devices object finds a device, the device starts a recorder, and
 * the recorder gives up its samples in finish(). A failure to find a device or start a recording
 * is passed on as it came, while a failed name read is wrapped in a message that keeps the cause.
 */
#include "engine/calibration/engine_capture.h"

#include <cassert>

#include "engine/capture.h"

namespace orvena::engine::calibration {
namespace {

class EngineTakeRecorder final : public TakeRecorder {
 public:
  explicit EngineTakeRecorder(MonoRecorder recorder) : recorder_(std::move(recorder)) {}
  std::optional<std::string> error() override { return recorder_->error(); }
  bool full() const override { return recorder_->is_full(); }
  std::uint32_t sample_rate() const override { return recorder_->sample_rate(); }
  Expected<std::vector<float>> finish() override {
    // error(), full() and sample_rate() dereference the same optional, so they too may be called
    // only before finish().
    assert(recorder_ && "finish() is called once");
    // finish() is called on an rvalue; the spent recorder is then destroyed at once instead of
    // living as long as this wrapper.
    auto take = std::move(*recorder_).finish();
    recorder_.reset();
    return take;
  }

 private:
  // Emptied by finish(), which consumes the recorder.
  std::optional<MonoRecorder> recorder_;
};

class EngineCaptureDevice final : public CaptureDevice {
 public:
  explicit EngineCaptureDevice(audio_io::Device device) : device_(device) {}
  Expected<std::string> name() const override {
    auto name = device_.name();
    if (!name) return Error("Failed to read the device name", name.error().to_error());
    return std::move(*name);
  }
  Expected<std::unique_ptr<TakeRecorder>> start_recording(float max_seconds) override {
    auto recorder = MonoRecorder::start(device_, ChannelMode::average(), max_seconds);
    if (!recorder) return std::move(recorder).error();
    return std::unique_ptr<TakeRecorder>(std::make_unique<EngineTakeRecorder>(std::move(*recorder)));
  }

 private:
  audio_io::Device device_;
};

class EngineCaptureDevices final : public CaptureDevices {
 public:
  Expected<std::unique_ptr<CaptureDevice>> find_input_device(const std::optional<std::string>& name) override {
    // The engine:: qualifier is needed because the member of the same name hides the free
    // function.
    auto device = engine::find_input_device(name);
    if (!device) return std::move(device).error();
    return std::unique_ptr<CaptureDevice>(std::make_unique<EngineCaptureDevice>(*device));
  }
};

}  // namespace

std::shared_ptr<CaptureDevices> engine_capture_devices() { return std::make_shared<EngineCaptureDevices>(); }

}  // namespace orvena::engine::calibration
