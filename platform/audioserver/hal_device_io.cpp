/*
 * Presents one device of a shared ClockDomain as a device I/O object: each call is passed on to
 * the domain with the device's index. The timing state stays in the domain, which the shared
 * pointer keeps alive as long as this object.
 */
#include "platform/audioserver/hal_device_io.h"

#include <utility>

namespace orvena::audioserver {

HalDeviceIo::HalDeviceIo(std::shared_ptr<ClockDomain> domain, std::size_t device,
                         const IoDeviceDescription& description)
    : domain_(std::move(domain)),
      device_(device),
      input_channels_(description.input_channels),
      output_channels_(description.output_channels) {}

OSStatus HalDeviceIo::start_io() {
  // The domain answers only yes or no, so every refusal reaches the caller as a bad device.
  return domain_->start_hal_io(device_) ? kAudioHardwareNoError : kAudioHardwareBadDeviceError;
}

void HalDeviceIo::stop_io() { domain_->stop_hal_io(device_); }

void HalDeviceIo::set_cycle_runner(coreaudio::CycleRunner* runner) noexcept {
  domain_->set_cycle_runner(device_, runner);
}

coreaudio::IoTiming HalDeviceIo::timing_rt() noexcept {
  // The rate is asked for per device, while the buffer size is the domain's, common to its
  // devices.
  return {domain_->sample_rate_rt(device_), domain_->buffer_frames(), 1.0};
}

void HalDeviceIo::read_input_rt(const AudioTimeStamp& time, UInt32 frames, float* interleaved) noexcept {
  domain_->hal_read_input_rt(device_, time, frames, interleaved);
}

void HalDeviceIo::write_output_rt(const AudioTimeStamp& time, UInt32 frames, const float* interleaved) noexcept {
  domain_->hal_write_output_rt(device_, time, frames, interleaved);
}

}  // namespace orvena::audioserver
