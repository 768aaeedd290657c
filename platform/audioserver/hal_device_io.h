// The audio of one plug-in device as the CoreAudio stand-in's HAL runs it:
// the HAL's I/O thread for the device calls read_input_rt or write_output_rt
// once per cycle, and the clock domain turns that into the plug-in's 'read'
// or 'rite' operation at the matching sample time. While the domain's clock
// is driven from outside, the domain's ticks run the same cycles.
//
//   HalDeviceIo io(domain, index, description);
//   io.start_io();                       // the plug-in's StartIO
//   io.read_input_rt(now, 512, frames);  // on the HAL's I/O thread
#pragma once

#include <memory>

#include "platform/audioserver/clock_domain.h"
#include "platform/coreaudio/device_provider.h"

namespace orvena::audioserver {

class HalDeviceIo final : public coreaudio::DeviceIo {
 public:
  // Shares the domain: the HAL may keep calling a withdrawn device after its
  // plug-in was unloaded, and a retired domain answers those calls with silence.
  HalDeviceIo(std::shared_ptr<ClockDomain> domain, std::size_t device, const IoDeviceDescription& description);

  UInt32 input_channels() const override { return input_channels_; }
  UInt32 output_channels() const override { return output_channels_; }
  UInt32 max_buffer_frames() const override { return ClockDomain::kMaxBufferFrames; }
  OSStatus start_io() override;
  void stop_io() override;

  coreaudio::IoTiming timing_rt() noexcept override;
  bool delivering_rt() noexcept override { return true; }
  void read_input_rt(const AudioTimeStamp& time, UInt32 frames, float* interleaved) noexcept override;
  void write_output_rt(const AudioTimeStamp& time, UInt32 frames, const float* interleaved) noexcept override;
  // While the domain's clock is driven from outside, its ticks run the cycles.
  bool paced_by_device() const noexcept override { return domain_->driven(); }
  void set_cycle_runner(coreaudio::CycleRunner* runner) noexcept override;

 private:
  std::shared_ptr<ClockDomain> domain_;
  std::size_t device_;
  UInt32 input_channels_;
  UInt32 output_channels_;
};

}  // namespace orvena::audioserver
