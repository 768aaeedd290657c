// Simulated audio devices: the HAL's default provider on a machine without
// sound hardware, and the fixture of the audio tests.
//
// Each device has a name, input and/or output channels, nominal rates
// (single rates and continuous ranges), a stream format, a buffer size and
// range, a transport type, and either a signal source (input) or a sink
// (output). Faults can be injected while it runs: unplugging, stalling,
// failing property reads, slow or missing rate-change confirmations, and a
// clock running fast or slow (drift).
//
//   SimulatedSystemConfig config;
//   config.devices.push_back({.name = "USB Mic", .input_channels = 1, .default_input = true,
//                             .source = {.kind = SourceKind::kTone}});
//   auto system = install_simulated_system(config);
//   SimulatedDevice& mic = *system->device("USB Mic");
//   ...
//   mic.unplug();
//
// Without an explicit set, the HAL reads the file named by the environment
// variable ORVENA_SIM_DEVICES (format: sim_config.h) or, when it is unset,
// uses the built-in set: "Simulated Microphone" (mono, 48 kHz, the synthetic
// voice in noise, default input), "Simulated Speakers" (stereo, 48 kHz,
// discarded, default output) and the loop-back pair "ORVENA Output" ->
// "ORVENA Microphone".
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/coreaudio/device_provider.h"
#include "platform/coreaudio/sim/signal_sink.h"
#include "platform/coreaudio/sim/signal_source.h"

namespace orvena::coreaudio::sim {

// The device's own stream format (what 'sfmt' reports). The HAL's I/O
// moves 32-bit floats whatever it is.
enum class DeviceFormat { kF32, kI16, kI24, kI32 };

enum class SourceKind { kVoice, kTone, kNoise, kSilence, kWav, kFed };
struct SourceConfig {
  SourceKind kind = SourceKind::kVoice;
  std::string path;          // kWav
  double frequency = 440.0;  // kTone
  double level = 0.1;        // kTone, kNoise
};

enum class SinkKind { kDiscard, kMemory, kWav };
struct SinkConfig {
  SinkKind kind = SinkKind::kDiscard;
  std::string path;      // kWav
  double seconds = 5.0;  // kMemory: how much is kept
};

struct SimulatedDeviceConfig {
  std::string name;
  // Names built from UTF-16 expose no UTF-8 pointer (the copying read path).
  bool name_utf16 = false;
  UInt32 input_channels = 0;
  UInt32 output_channels = 0;
  Float64 sample_rate = 48000.0;
  // Single rates have mMinimum == mMaximum. Empty: the one sample_rate.
  std::vector<AudioValueRange> available_rates;
  DeviceFormat format = DeviceFormat::kF32;
  UInt32 buffer_frames = 512;
  UInt32 min_buffer_frames = 15;
  UInt32 max_buffer_frames = 4096;
  UInt32 transport = 'bltn';
  bool default_input = false;
  bool default_output = false;
  SourceConfig source;
  SinkConfig sink;
  double drift_ppm = 0.0;
  // How long a rate change takes to be confirmed ('nsrt' notification); none: never.
  std::optional<std::chrono::nanoseconds> rate_change_delay = std::chrono::milliseconds(5);
};

struct SimulatedSystemConfig {
  std::vector<SimulatedDeviceConfig> devices;
  // Adds "ORVENA Output" (stereo output) looped back to "ORVENA Microphone"
  // (stereo input), both 44.1/48 kHz F32 'virt', after the other devices.
  bool loopback = false;
};

class SimulatedDevice final : public DeviceIo {
 public:
  SimulatedDevice(SimulatedDeviceConfig config, std::unique_ptr<SignalSource> source,
                  std::unique_ptr<SignalSink> sink);
  ~SimulatedDevice() override;

  const SimulatedDeviceConfig& config() const { return config_; }
  AudioObjectID id() const { return id_; }

  // Faults and test controls (any thread).
  // 'livn' turns 0 and is notified; the device leaves the device list and its
  // other properties fail with kAudioHardwareBadObjectError; I/O stops.
  void unplug();
  // While stalled, time passes without I/O cycles.
  void set_stalled(bool stalled);
  // Reads (size and data) of `selector` in `scope` (or any scope with
  // kAudioObjectPropertyScopeWildcard) fail with `status` from now on.
  void fail_property_reads(AudioObjectPropertySelector selector, AudioObjectPropertyScope scope, OSStatus status);
  void clear_property_failures();
  void set_rate_change_delay(std::optional<std::chrono::nanoseconds> delay);
  void set_drift_ppm(double ppm);
  // Notifies listeners of `selector` (global scope) after `delay`, without a change.
  void notify(AudioObjectPropertySelector selector, std::chrono::nanoseconds delay = {});
  // kFed sources: queues interleaved samples; returns how many fitted.
  std::size_t feed(std::span<const float> interleaved);
  // kMemory sinks: everything played so far, interleaved.
  std::vector<float> captured() const;
  Float64 nominal_rate() const { return rate_.load(std::memory_order_acquire); }
  UInt32 buffer_frames() const { return buffer_frames_.load(std::memory_order_acquire); }

  // DeviceIo
  UInt32 input_channels() const override { return config_.input_channels; }
  UInt32 output_channels() const override { return config_.output_channels; }
  UInt32 max_buffer_frames() const override { return config_.max_buffer_frames; }
  OSStatus start_io() override;
  void stop_io() override;
  IoTiming timing_rt() noexcept override;
  bool delivering_rt() noexcept override;
  void read_input_rt(const AudioTimeStamp& time, UInt32 frames, float* interleaved) noexcept override;
  void write_output_rt(const AudioTimeStamp& time, UInt32 frames, const float* interleaved) noexcept override;

  // The provider's side.
  void publish(ProviderHost& host, DeviceProvider& provider);
  bool owns(AudioObjectID object) const;
  OSStatus get(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32* io_size, void* data,
               bool size_only);
  OSStatus set(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 size, const void* data);
  bool settable(AudioObjectID object, const AudioObjectPropertyAddress& address) const;

 private:
  struct ReadFailure {
    AudioObjectPropertySelector selector;
    AudioObjectPropertyScope scope;
    OSStatus status;
  };
  OSStatus get_device(const AudioObjectPropertyAddress& address, UInt32* io_size, void* data, bool size_only);
  OSStatus get_stream(bool input, const AudioObjectPropertyAddress& address, UInt32* io_size, void* data,
                      bool size_only);
  OSStatus set_nominal_rate(Float64 rate);
  bool rate_available(Float64 rate) const;
  AudioStreamBasicDescription stream_format(UInt32 channels) const;

  const SimulatedDeviceConfig config_;
  std::unique_ptr<SignalSource> source_;
  std::unique_ptr<SignalSink> sink_;
  ProviderHost* host_ = nullptr;
  AudioObjectID id_ = kAudioObjectUnknown;
  AudioObjectID input_stream_ = kAudioObjectUnknown;
  AudioObjectID output_stream_ = kAudioObjectUnknown;

  std::atomic<bool> alive_{true};
  std::atomic<bool> stalled_{false};
  std::atomic<Float64> rate_;
  std::atomic<UInt32> buffer_frames_;
  std::atomic<double> drift_ppm_;

  mutable std::mutex mutex_;  // the fields below
  std::vector<ReadFailure> failures_;
  std::optional<std::chrono::nanoseconds> rate_change_delay_;
};

class SimulatedSystem final : public DeviceProvider {
 public:
  // Fails when a source or sink cannot be set up (an unreadable WAV file).
  static Expected<std::shared_ptr<SimulatedSystem>> create(const SimulatedSystemConfig& config);

  // The first device of that name, or null.
  SimulatedDevice* device(std::string_view name) const;
  const std::vector<std::unique_ptr<SimulatedDevice>>& devices() const { return devices_; }

  void attach(ProviderHost& host) override;
  bool has_property(AudioObjectID object, const AudioObjectPropertyAddress& address) override;
  OSStatus is_property_settable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                Boolean* settable) override;
  OSStatus get_property_data_size(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  UInt32 qualifier_size, const void* qualifier, UInt32* size) override;
  OSStatus get_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 qualifier_size,
                             const void* qualifier, UInt32* io_size, void* data) override;
  OSStatus set_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 qualifier_size,
                             const void* qualifier, UInt32 size, const void* data) override;
  DeviceIo* device_io(AudioObjectID device) override;

 private:
  SimulatedSystem() = default;
  SimulatedDevice* owner(AudioObjectID object) const;

  std::vector<std::unique_ptr<SimulatedDevice>> devices_;
  std::unique_ptr<LoopbackRing> loopback_;
};

// The built-in set described at the top of this file.
SimulatedSystemConfig builtin_config();
// What the HAL installs when nothing else was: ORVENA_SIM_DEVICES or the built-in set.
std::vector<std::shared_ptr<DeviceProvider>> default_providers();
// Tests: replaces the HAL's providers with this simulated set. Dies on a bad config.
std::shared_ptr<SimulatedSystem> install_simulated_system(const SimulatedSystemConfig& config);

}  // namespace orvena::coreaudio::sim
