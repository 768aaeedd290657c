/*
 * Plays the part of Core Audio devices behind the provider interface. A system is created from a
 * configuration, which gives each device its source and sink, and attach publishes the devices to
 * a host that assigns their object ids. Property calls reach the system, which finds the device
 * owning the object and forwards to its get or set. For I/O, start_io prepares source and sink
 * before the real-time calls move blocks. Rate, buffer size, drift and the alive and stalled flags
 * are atomics because control and I/O threads share them; a mutex guards the injected failures and
 * the rate change delay.
 */
#include "platform/coreaudio/sim/simulated_system.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "platform/corefoundation/cf_string.h"
#include "platform/coreaudio/host_time.h"
#include "platform/coreaudio/property_data.h"
#include "platform/coreaudio/sim/sim_config.h"
#include "platform/coreaudio/sim/voice_sample.h"

namespace orvena::coreaudio::sim {
namespace {

constexpr double kVoiceSeconds = 8.0;
constexpr double kVoiceRate = 48000.0;
constexpr double kFedSeconds = 10.0;
// As the driver's loop-back ring.
constexpr std::size_t kLoopbackFrames = 16384;

// The caller owns the returned string and has to release it; null means it could not be created.
CFStringRef make_name(const std::string& name, bool utf16) {
  if (!utf16) return CFStringCreateWithCString(kCFAllocatorDefault, name.c_str(), kCFStringEncodingUTF8);
  // Round-trip through UTF-16 so the string stores UTF-16 and exposes no UTF-8 pointer.
  CFStringRef utf8 = CFStringCreateWithCString(kCFAllocatorDefault, name.c_str(), kCFStringEncodingUTF8);
  if (utf8 == nullptr) return nullptr;
  std::u16string units;
  const char* p = CFStringGetCStringPtr(utf8, kCFStringEncodingUTF8);
  for (std::size_t i = 0; p[i] != '\0';) {
    char32_t code = static_cast<unsigned char>(p[i]);
    // The lead byte tells how many continuation bytes follow: none below 0xC0, then one, two from
    // 0xE0 and three from 0xF0.
    int extra = code >= 0xF0 ? 3 : code >= 0xE0 ? 2 : code >= 0xC0 ? 1 : 0;
    // Strips the length marker from the lead byte. For C3 A9, 0xC3 & 0x1F leaves 3, and the next
    // step gives (3 << 6) | 0x29 = 0xE9.
    if (extra > 0) code &= 0x3F >> extra;
    for (int k = 1; k <= extra; ++k) code = (code << 6) | (static_cast<unsigned char>(p[i + k]) & 0x3F);
    i += static_cast<std::size_t>(extra) + 1;
    if (code >= 0x10000) {
      // Code points beyond 16 bits need a surrogate pair. U+1F3A4 less 0x10000 is 0xF3A4: its
      // upper bits 0x3C give 0xD83C and its lower ten bits 0x3A4 give 0xDFA4.
      units += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
      units += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      units += static_cast<char16_t>(code);
    }
  }
  // Released after the loop, since p points into this string's storage.
  CFRelease(utf8);
  return CFStringCreateWithCharacters(kCFAllocatorDefault, reinterpret_cast<const UniChar*>(units.data()),
                                      static_cast<CFIndex>(units.size()));
}

}  // namespace

// The other members are set from config_, not from the parameter, which has been moved from by
// then. The source is null for a device without input and the sink is null for one without output.
SimulatedDevice::SimulatedDevice(SimulatedDeviceConfig config, std::unique_ptr<SignalSource> source,
                                 std::unique_ptr<SignalSink> sink)
    : config_(std::move(config)),
      source_(std::move(source)),
      sink_(std::move(sink)),
      rate_(config_.sample_rate),
      buffer_frames_(config_.buffer_frames),
      drift_ppm_(config_.drift_ppm),
      rate_change_delay_(config_.rate_change_delay) {}

SimulatedDevice::~SimulatedDevice() = default;

// Has to run before anything that notifies or schedules, because those calls use host_ and id_. A
// stream object is published just for a direction that has channels, and the default roles are set
// last because they need the device's id.
void SimulatedDevice::publish(ProviderHost& host, DeviceProvider& provider) {
  host_ = &host;
  id_ = host.publish(provider, kAudioDeviceClassID);
  if (config_.input_channels > 0) input_stream_ = host.publish(provider, kAudioStreamClassID);
  if (config_.output_channels > 0) output_stream_ = host.publish(provider, kAudioStreamClassID);
  if (config_.default_input) host.set_default_device(kAudioObjectPropertyScopeInput, id_);
  if (config_.default_output) host.set_default_device(kAudioObjectPropertyScopeOutput, id_);
}

bool SimulatedDevice::owns(AudioObjectID object) const {
  // The unknown id is ruled out first, as it also stands for a stream this device does not have
  // and would otherwise match it.
  return object != kAudioObjectUnknown && (object == id_ || object == input_stream_ || object == output_stream_);
}

void SimulatedDevice::unplug() {
  // The exchange lets one caller through, so a second unplug sends no further notification.
  if (!alive_.exchange(false, std::memory_order_acq_rel)) return;
  const AudioObjectPropertyAddress alive{kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal,
                                         kAudioObjectPropertyElementMain};
  // Sent after the flag has changed, so a listener that reads the property back gets 0, and before
  // the withdrawal.
  host_->properties_changed(id_, {&alive, 1});
  host_->withdraw(id_);
}

// A stalled device still reports itself as alive; just delivering_rt() turns false, as with
// hardware that stops sending without a word.
void SimulatedDevice::set_stalled(bool stalled) { stalled_.store(stalled, std::memory_order_release); }

void SimulatedDevice::fail_property_reads(AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
                                          OSStatus status) {
  std::lock_guard lock(mutex_);
  // Failures add up until they are cleared. They are matched by selector and scope but not by
  // object, so one applies to the device and its streams alike, and the earliest match decides the
  // status.
  failures_.push_back({selector, scope, status});
}

void SimulatedDevice::clear_property_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

// An empty value means that rate changes are accepted but do not happen. Changes already scheduled
// keep their old delay.
void SimulatedDevice::set_rate_change_delay(std::optional<std::chrono::nanoseconds> delay) {
  std::lock_guard lock(mutex_);
  rate_change_delay_ = delay;
}

void SimulatedDevice::set_drift_ppm(double ppm) { drift_ppm_.store(ppm, std::memory_order_release); }

// Announces a change without changing any value, at once for a delay of zero or less.
void SimulatedDevice::notify(AudioObjectPropertySelector selector, std::chrono::nanoseconds delay) {
  const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  if (delay.count() <= 0) {
    host_->properties_changed(id_, {&address, 1});
    return;
  }
  // The delayed call holds copies of the host pointer, id and address instead of this, so it does
  // not touch the device when it runs.
  ProviderHost* host = host_;
  const AudioObjectID id = id_;
  host_->schedule(HostClock::instance().now_ns() + static_cast<std::uint64_t>(delay.count()),
                  [host, id, address] { host->properties_changed(id, {&address, 1}); });
}

std::size_t SimulatedDevice::feed(std::span<const float> interleaved) {
  auto* fed = dynamic_cast<FedSource*>(source_.get());
  assert(fed != nullptr && "feed() needs a device with a fed source");
  return fed->feed(interleaved);
}

std::vector<float> SimulatedDevice::captured() const {
  const auto* memory = dynamic_cast<const MemorySink*>(sink_.get());
  assert(memory != nullptr && "captured() needs a device with a memory sink");
  return memory->captured();
}

OSStatus SimulatedDevice::start_io() {
  if (!alive_.load(std::memory_order_acquire)) return kAudioHardwareBadDeviceError;
  // Loaded once, so source and sink start with the same rate even if it changes meanwhile.
  const Float64 rate = rate_.load(std::memory_order_acquire);
  if (source_) source_->prepare(rate);
  if (sink_) {
    if (auto started = sink_->start(rate, config_.output_channels); !started) {
      // The status code cannot carry the reason, so the full error chain goes to the log here.
      ORVENA_ERROR("orvena::sim", "Simulated output cannot start", log::field("device", config_.name),
                   log::field("error", started.error().chain()));
      return kAudioHardwareUnspecifiedError;
    }
  }
  return kAudioHardwareNoError;
}

void SimulatedDevice::stop_io() {
  if (sink_) sink_->stop();
}

IoTiming SimulatedDevice::timing_rt() noexcept {
  // Drift scales the clock: 100 ppm gives a factor of 1.0001. All three values are loaded on each
  // call, so a change takes effect without restarting I/O.
  return {rate_.load(std::memory_order_acquire), buffer_frames_.load(std::memory_order_acquire),
          1.0 + drift_ppm_.load(std::memory_order_acquire) * 1e-6};
}

bool SimulatedDevice::delivering_rt() noexcept {
  return alive_.load(std::memory_order_acquire) && !stalled_.load(std::memory_order_acquire);
}

void SimulatedDevice::read_input_rt(const AudioTimeStamp&, UInt32 frames, float* interleaved) noexcept {
  // The time stamp is not used; the source keeps its own position. There is no null check, so the
  // host may call this just for a device with input channels. The same holds for the sink below.
  source_->render_rt(interleaved, frames, config_.input_channels);
}

void SimulatedDevice::write_output_rt(const AudioTimeStamp&, UInt32 frames, const float* interleaved) noexcept {
  sink_->write_rt(interleaved, frames, config_.output_channels);
}

// Describes the configured format to clients and nothing more: the I/O calls above exchange floats
// whatever is reported here.
AudioStreamBasicDescription SimulatedDevice::stream_format(UInt32 channels) const {
  AudioStreamBasicDescription format{};
  format.mSampleRate = rate_.load(std::memory_order_acquire);
  format.mFormatID = kAudioFormatLinearPCM;
  // Right for F32 and I32; the two narrower formats replace it.
  UInt32 bytes = 4;
  switch (config_.format) {
    case DeviceFormat::kF32:
      format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
      format.mBitsPerChannel = 32;
      break;
    case DeviceFormat::kI16:
      format.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
      format.mBitsPerChannel = 16;
      bytes = 2;
      break;
    case DeviceFormat::kI24:
      format.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
      format.mBitsPerChannel = 24;
      bytes = 3;
      break;
    case DeviceFormat::kI32:
      format.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
      format.mBitsPerChannel = 32;
      break;
  }
  format.mChannelsPerFrame = channels;
  // Samples are packed, so I24 stereo takes 3 × 2 = 6 bytes per frame. For linear PCM one packet
  // is one frame.
  format.mBytesPerFrame = bytes * channels;
  format.mBytesPerPacket = format.mBytesPerFrame;
  format.mFramesPerPacket = 1;
  return format;
}

bool SimulatedDevice::rate_available(Float64 rate) const {
  // Without a list, the configured rate is the one choice. With {44100, 44100} in the list, 44100
  // passes and 44101 does not, since both ends count as inside.
  if (config_.available_rates.empty()) return rate == config_.sample_rate;
  return std::any_of(config_.available_rates.begin(), config_.available_rates.end(),
                     [rate](const AudioValueRange& r) { return rate >= r.mMinimum && rate <= r.mMaximum; });
}

// Answers for the device and its streams, in three steps: an injected failure wins, even on an
// unplugged device, then the alive check, then the property itself. With size_only set, just the
// size is reported, and the first two steps still apply.
OSStatus SimulatedDevice::get(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32* io_size,
                              void* data, bool size_only) {
  {
    // The lock ends with this block, so the property code below runs without it.
    std::lock_guard lock(mutex_);
    for (const ReadFailure& failure : failures_) {
      if (failure.selector == address.mSelector &&
          (failure.scope == kAudioObjectPropertyScopeWildcard || failure.scope == address.mScope)) {
        return failure.status;
      }
    }
  }
  if (!alive_.load(std::memory_order_acquire)) {
    // An unplugged device still answers this one question, so a listener told of the change can
    // read the 0.
    if (object == id_ && address.mSelector == kAudioDevicePropertyDeviceIsAlive) {
      return give_property(UInt32{0}, io_size, data, size_only);
    }
    return kAudioHardwareBadObjectError;
  }
  if (object == id_) return get_device(address, io_size, data, size_only);
  // The system has found this device through owns(), so an object that is not the device is one of
  // its streams.
  return get_stream(object == input_stream_, address, io_size, data, size_only);
}

OSStatus SimulatedDevice::get_device(const AudioObjectPropertyAddress& address, UInt32* io_size, void* data,
                                     bool size_only) {
  const bool input_scope = address.mScope == kAudioObjectPropertyScopeInput;
  const bool output_scope = address.mScope == kAudioObjectPropertyScopeOutput;
  switch (address.mSelector) {
    case kAudioObjectPropertyClass:
      return give_property(kAudioDeviceClassID, io_size, data, size_only);
    case kAudioObjectPropertyOwner:
      return give_property(kAudioObjectSystemObject, io_size, data, size_only);
    case kAudioObjectPropertyName:
    // The UID is built from the name, so it stays the same from run to run, which an object id
    // need not.
    case kAudioDevicePropertyDeviceUID: {
      // Answered with a null reference, so that no string is created which nobody would release.
      if (size_only) return give_property(CFStringRef{}, io_size, data, true);
      // Checked before the string is made; a refusal afterwards would leave it without an owner.
      if (*io_size < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
      // The caller owns the string it receives.
      CFStringRef text = address.mSelector == kAudioObjectPropertyName
                             ? make_name(config_.name, config_.name_utf16)
                             : make_name("sim:" + config_.name, false);
      if (text == nullptr) return kAudioHardwareUnspecifiedError;
      return give_property(text, io_size, data, false);
    }
    case kAudioDevicePropertyTransportType:
      return give_property(config_.transport, io_size, data, size_only);
    case kAudioDevicePropertyDeviceIsAlive:
      return give_property(UInt32{1}, io_size, data, size_only);
    case kAudioDevicePropertyStreams: {
      std::vector<AudioObjectID> ids;
      // Each stream is left out just when the opposite scope is asked for, so the global scope
      // lists both.
      if (input_stream_ != kAudioObjectUnknown && !output_scope) ids.push_back(input_stream_);
      if (output_stream_ != kAudioObjectUnknown && !input_scope) ids.push_back(output_stream_);
      return give_property_list(ids, io_size, data, size_only);
    }
    case kAudioDevicePropertyStreamConfiguration: {
      // Channel layouts belong to a direction, so the global scope has no answer.
      if (!input_scope && !output_scope) return kAudioHardwareUnknownPropertyError;
      return give_stream_configuration(input_scope ? config_.input_channels : config_.output_channels, io_size, data,
                                       size_only);
    }
    case kAudioDevicePropertyNominalSampleRate:
      return give_property(rate_.load(std::memory_order_acquire), io_size, data, size_only);
    case kAudioDevicePropertyAvailableNominalSampleRates: {
      if (config_.available_rates.empty()) {
        // Reported as one range with equal ends, which agrees with what rate_available() accepts.
        const AudioValueRange only{config_.sample_rate, config_.sample_rate};
        return give_property_list(std::span<const AudioValueRange>(&only, 1), io_size, data, size_only);
      }
      return give_property_list(config_.available_rates, io_size, data, size_only);
    }
    case kAudioDevicePropertyBufferFrameSize:
      return give_property(buffer_frames_.load(std::memory_order_acquire), io_size, data, size_only);
    case kAudioDevicePropertyBufferFrameSizeRange:
      return give_property(AudioValueRange{static_cast<Float64>(config_.min_buffer_frames),
                                           static_cast<Float64>(config_.max_buffer_frames)},
                           io_size, data, size_only);
    case kAudioDevicePropertyStreamFormat: {
      // The global scope and a direction without channels both come out as 0 and are refused
      // below.
      const UInt32 channels = input_scope ? config_.input_channels : output_scope ? config_.output_channels : 0;
      if (channels == 0) return kAudioHardwareUnknownPropertyError;
      return give_property(stream_format(channels), io_size, data, size_only);
    }
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

OSStatus SimulatedDevice::get_stream(bool input, const AudioObjectPropertyAddress& address, UInt32* io_size,
                                     void* data, bool size_only) {
  switch (address.mSelector) {
    case kAudioObjectPropertyClass:
      return give_property(kAudioStreamClassID, io_size, data, size_only);
    case kAudioObjectPropertyOwner:
      return give_property(id_, io_size, data, size_only);
    case kAudioStreamPropertyDirection:
      // Core Audio's convention: 1 for an input stream, 0 for an output stream.
      return give_property(UInt32{input ? 1U : 0U}, io_size, data, size_only);
    // The simulator converts nothing between the two, so both report the same format.
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat:
      return give_property(stream_format(input ? config_.input_channels : config_.output_channels), io_size, data,
                           size_only);
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

// The scope is not looked at, and the streams offer nothing to set: their format follows the
// device.
bool SimulatedDevice::settable(AudioObjectID object, const AudioObjectPropertyAddress& address) const {
  return object == id_ && (address.mSelector == kAudioDevicePropertyNominalSampleRate ||
                           address.mSelector == kAudioDevicePropertyBufferFrameSize);
}

OSStatus SimulatedDevice::set(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 size,
                              const void* data) {
  if (!alive_.load(std::memory_order_acquire)) return kAudioHardwareBadObjectError;
  if (data == nullptr) return kAudio_ParamError;
  if (object == id_ && address.mSelector == kAudioDevicePropertyNominalSampleRate) {
    if (size < sizeof(Float64)) return kAudioHardwareBadPropertySizeError;
    Float64 rate;
    // Copied by bytes, since the caller's pointer need not be aligned for a Float64.
    std::memcpy(&rate, data, sizeof rate);
    return set_nominal_rate(rate);
  }
  if (object == id_ && address.mSelector == kAudioDevicePropertyBufferFrameSize) {
    if (size < sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
    UInt32 frames;
    std::memcpy(&frames, data, sizeof frames);
    if (frames < config_.min_buffer_frames || frames > config_.max_buffer_frames) {
      return kAudioHardwareIllegalOperationError;
    }
    // Setting the size already in use succeeds without a notification, because nothing has
    // changed.
    if (buffer_frames_.exchange(frames, std::memory_order_acq_rel) != frames) {
      const AudioObjectPropertyAddress changed{kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal,
                                               kAudioObjectPropertyElementMain};
      host_->properties_changed(id_, {&changed, 1});
    }
    return kAudioHardwareNoError;
  }
  // Tells a property that exists but cannot be set from one that does not exist: setting the name
  // ends in the illegal operation status, an unsupported selector in the unknown property status.
  UInt32 probe = 0;
  if (get(object, address, &probe, nullptr, true) != kAudioHardwareNoError) return kAudioHardwareUnknownPropertyError;
  return kAudioHardwareIllegalOperationError;
}

// Success means the request was accepted, not that the rate has changed. The new rate comes into
// force in the scheduled call, and the notification is the sign of it.
OSStatus SimulatedDevice::set_nominal_rate(Float64 rate) {
  if (!rate_available(rate)) return kAudioDeviceUnsupportedFormatError;
  // The current rate needs no change, so no notification follows either.
  if (rate == rate_.load(std::memory_order_acquire)) return kAudioHardwareNoError;
  std::optional<std::chrono::nanoseconds> delay;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and used after it, so the mutex is not held while calling the host.
    delay = rate_change_delay_;
  }
  // A device that never confirms keeps its old rate.
  if (!delay) return kAudioHardwareNoError;
  host_->schedule(HostClock::instance().now_ns() + static_cast<std::uint64_t>(delay->count()), [this, rate] {
    // Stored before the notification, so a listener that reads the rate back sees the new one.
    rate_.store(rate, std::memory_order_release);
    const AudioObjectPropertyAddress changed{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    host_->properties_changed(id_, {&changed, 1});
  });
  return kAudioHardwareNoError;
}

// Builds the devices in configuration order. A WAV source that cannot be loaded fails the whole
// system instead of leaving a device without sound.
Expected<std::shared_ptr<SimulatedSystem>> SimulatedSystem::create(const SimulatedSystemConfig& config) {
  std::shared_ptr<SimulatedSystem> system(new SimulatedSystem());
  for (const SimulatedDeviceConfig& device : config.devices) {
    std::unique_ptr<SignalSource> source;
    if (device.input_channels > 0) {
      const SourceConfig& s = device.source;
      switch (s.kind) {
        case SourceKind::kVoice: {
          // Made once: every voice device plays the same take.
          static const std::vector<float> voice = make_voice_with_noise(kVoiceRate, kVoiceSeconds);
          // The take is passed by value, so each device loops its own copy from its own position.
          source = make_looped_take(voice, kVoiceRate);
          break;
        }
        case SourceKind::kTone:
          source = make_generator(GeneratorKind::kTone, s.frequency, s.level);
          break;
        case SourceKind::kNoise:
          // The frequency is passed along but has no effect on noise or silence.
          source = make_generator(GeneratorKind::kNoise, s.frequency, s.level);
          break;
        case SourceKind::kSilence:
          source = make_generator(GeneratorKind::kSilence, s.frequency, s.level);
          break;
        case SourceKind::kWav: {
          auto wav = make_wav_source(s.path);
          if (!wav) return Error("Simulated device '" + device.name + "' has no source", wav.error());
          source = std::move(*wav);
          break;
        }
        // The queue counts samples, not frames: ten seconds of stereo at 48000 Hz are 960000.
        case SourceKind::kFed:
          source = std::make_unique<FedSource>(
              static_cast<std::size_t>(device.sample_rate * kFedSeconds) * device.input_channels);
          break;
      }
    }
    std::unique_ptr<SignalSink> sink;
    if (device.output_channels > 0) {
      switch (device.sink.kind) {
        case SinkKind::kDiscard:
          sink = make_discard_sink();
          break;
        case SinkKind::kMemory:
          // Seconds times rate is cut to whole frames before the channels are multiplied in, so
          // the last frame is complete: 0.5 seconds at 44100 Hz on 2 channels are 22050 × 2 =
          // 44100 samples.
          sink = std::make_unique<MemorySink>(static_cast<std::size_t>(device.sink.seconds * device.sample_rate) *
                                              device.output_channels);
          break;
        // The file is opened when I/O starts, not here, so a path that cannot be written shows up
        // as a failed start_io rather than a failed create.
        case SinkKind::kWav:
          sink = make_wav_sink(device.sink.path);
          break;
      }
    }
    system->devices_.push_back(std::make_unique<SimulatedDevice>(device, std::move(source), std::move(sink)));
  }
  if (config.loopback) {
    // Two channels, as both devices below have, and about 0.34 seconds of room at 48000 Hz. The
    // system owns the ring because the sink and source just refer to it.
    system->loopback_ = std::make_unique<LoopbackRing>(kLoopbackFrames, 2);
    SimulatedDeviceConfig output{.name = "ORVENA Output",
                                 .output_channels = 2,
                                 .available_rates = {{44100.0, 44100.0}, {48000.0, 48000.0}},
                                 .transport = kAudioDeviceTransportTypeVirtual};
    SimulatedDeviceConfig microphone{.name = "ORVENA Microphone",
                                     .input_channels = 2,
                                     .available_rates = {{44100.0, 44100.0}, {48000.0, 48000.0}},
                                     .transport = kAudioDeviceTransportTypeVirtual};
    // What this device plays goes into the ring, and the microphone after it captures from the
    // other end.
    system->devices_.push_back(std::make_unique<SimulatedDevice>(output, nullptr, system->loopback_->make_sink()));
    system->devices_.push_back(
        std::make_unique<SimulatedDevice>(microphone, system->loopback_->make_source(), nullptr));
  }
  return system;
}

SimulatedDevice* SimulatedSystem::device(std::string_view name) const {
  for (const auto& device : devices_) {
    // Names are compared exactly, and the first match is returned if two devices share one.
    if (device->config().name == name) return device.get();
  }
  return nullptr;
}

// Matches stream ids as well as device ids; null means no device here has the object.
SimulatedDevice* SimulatedSystem::owner(AudioObjectID object) const {
  for (const auto& device : devices_) {
    if (device->owns(object)) return device.get();
  }
  return nullptr;
}

void SimulatedSystem::attach(ProviderHost& host) {
  for (const auto& device : devices_) device->publish(host, *this);
}

bool SimulatedSystem::has_property(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  UInt32 size = 0;
  // A property exists if its size can be asked for, so one with an injected read failure counts as
  // missing.
  return get_property_data_size(object, address, 0, nullptr, &size) == kAudioHardwareNoError;
}

OSStatus SimulatedSystem::is_property_settable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                               Boolean* settable) {
  SimulatedDevice* device = owner(object);
  if (device == nullptr) return kAudioHardwareBadObjectError;
  UInt32 size = 0;
  // A property that cannot be read reports its own status, so an unknown one is not mistaken for a
  // read-only one.
  if (const OSStatus status = device->get(object, address, &size, nullptr, true); status != kAudioHardwareNoError) {
    return status;
  }
  *settable = device->settable(object, address);
  return kAudioHardwareNoError;
}

OSStatus SimulatedSystem::get_property_data_size(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                 UInt32, const void*, UInt32* size) {
  SimulatedDevice* device = owner(object);
  if (device == nullptr) return kAudioHardwareBadObjectError;
  return device->get(object, address, size, nullptr, true);
}

OSStatus SimulatedSystem::get_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32,
                                            const void*, UInt32* io_size, void* data) {
  SimulatedDevice* device = owner(object);
  if (device == nullptr) return kAudioHardwareBadObjectError;
  return device->get(object, address, io_size, data, false);
}

OSStatus SimulatedSystem::set_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32,
                                            const void*, UInt32 size, const void* data) {
  SimulatedDevice* device = owner(object);
  if (device == nullptr) return kAudioHardwareBadObjectError;
  return device->set(object, address, size, data);
}

DeviceIo* SimulatedSystem::device_io(AudioObjectID object) {
  SimulatedDevice* device = owner(object);
  // owner() also accepts a stream id, but I/O runs on the device, so a stream yields null.
  return device != nullptr && device->id() == object ? device : nullptr;
}

SimulatedSystemConfig builtin_config() {
  SimulatedSystemConfig config;
  config.devices.push_back({.name = "Simulated Microphone",
                            .input_channels = 1,
                            .available_rates = {{44100.0, 44100.0}, {48000.0, 48000.0}},
                            .default_input = true,
                            .source = {.kind = SourceKind::kVoice}});
  config.devices.push_back({.name = "Simulated Speakers",
                            .output_channels = 2,
                            .available_rates = {{44100.0, 44100.0}, {48000.0, 48000.0}},
                            .default_output = true,
                            .sink = {.kind = SinkKind::kDiscard}});
  config.loopback = true;
  return config;
}

std::vector<std::shared_ptr<DeviceProvider>> default_providers() {
  SimulatedSystemConfig config = builtin_config();
  // An empty variable counts as unset.
  if (const char* path = std::getenv("ORVENA_SIM_DEVICES"); path != nullptr && *path != '\0') {
    auto loaded = load_sim_config(path);
    if (loaded) {
      config = std::move(*loaded);
    } else {
      ORVENA_ERROR("orvena::sim", "Simulated device file unusable, using the built-in devices",
                   log::field("path", std::string(path)), log::field("error", loaded.error().chain()));
    }
  }
  auto system = SimulatedSystem::create(config);
  if (!system) {
    ORVENA_ERROR("orvena::sim", "Simulated devices unusable, using the built-in devices",
                 log::field("error", system.error().chain()));
    // This second fallback catches a file that parsed well but names a WAV source that cannot be
    // loaded. The built-in set uses no WAV source, the one thing create() can fail on, so the
    // result can be dereferenced below.
    system = SimulatedSystem::create(builtin_config());
  }
  return {std::shared_ptr<DeviceProvider>(std::move(*system))};
}

std::shared_ptr<SimulatedSystem> install_simulated_system(const SimulatedSystemConfig& config) {
  auto system = SimulatedSystem::create(config);
  if (!system) {
    // Not an assert: release builds would go on with an error in hand.
    std::fprintf(stderr, "test device set cannot be created: %s\n", system.error().chain().c_str());
    std::abort();
  }
  std::shared_ptr<SimulatedSystem> installed = std::move(*system);
  // The provider list and the caller share ownership, so a test can go on controlling the devices
  // through the returned pointer.
  install_providers({installed});
  return installed;
}

}  // namespace orvena::coreaudio::sim
