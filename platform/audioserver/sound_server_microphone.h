// "ORVENA Microphone" for every program on the desktop: publishes the virtual
// microphone driver's input device into the desktop's sound server as a
// source of the same name that any program can record from.
//
// In the server: a null sink "orvena_microphone_feed" and the source
// "orvena_microphone" ("ORVENA Microphone") remapped from its monitor, both
// marked with the property orvena.published=microphone (which the device
// provider of pulse/ leaves out of the HAL). In the program: a HAL capture
// unit on the driver's "ORVENA Microphone" (the audio-server stand-in's
// device, so the driver's clock and loop-back stay in the path) feeds a
// playback stream into the sink through a ring. So the source carries exactly
// what the engine plays into "ORVENA Output".
//
//   auto published = SoundServerMicrophone::publish({.client = {.name = "ORVENA Microphone"}});
//   if (!published) log(published.error());
//   ...
//   published->reset();   // the source and the sink leave the server
//
// What a run leaves behind when it is killed is found at the next publish:
// a complete pair is reused (programs recording it keep recording), anything
// else is removed and made anew, so the server never holds two.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/spsc_ring.h"
#include "platform/coreaudio/audio_unit.h"
#include "platform/coreaudio/pulse/pulse_client.h"
#include "platform/coreaudio/pulse/pulse_device_io.h"

namespace orvena::audioserver {

struct SoundServerMicrophoneSettings {
  coreaudio::pulse::ClientSettings client;
  // The HAL input device whose audio is published, under its own name.
  std::string device = "ORVENA Microphone";
};

class SoundServerMicrophone {
 public:
  static constexpr const char* kSourceName = "orvena_microphone";
  static constexpr const char* kFeedSinkName = "orvena_microphone_feed";

  static Expected<std::unique_ptr<SoundServerMicrophone>> publish(SoundServerMicrophoneSettings settings);
  // Stops the feed and removes the source and the sink from the server.
  ~SoundServerMicrophone();
  SoundServerMicrophone(const SoundServerMicrophone&) = delete;
  SoundServerMicrophone& operator=(const SoundServerMicrophone&) = delete;

  // Whether the last publish found a complete pair left by an earlier run.
  bool reused() const { return reused_; }
  // Shortfalls of the feed (the server asked for more than the driver gave)
  // and frames dropped (the ring overfilled).
  coreaudio::pulse::IoCounters counters() const;

 private:
  explicit SoundServerMicrophone(std::unique_ptr<coreaudio::pulse::Client> client);
  Status adopt_or_load(UInt32 rate, UInt32 channels);
  Status open_feed(UInt32 rate, UInt32 channels);
  Status start_capture(AudioObjectID device, UInt32 rate, UInt32 channels);
  static OSStatus on_input(void* self, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time, UInt32 bus,
                           UInt32 frames, AudioBufferList* data);
  static void on_write(pa_stream* stream, std::size_t bytes, void* self);

  std::unique_ptr<coreaudio::pulse::Client> client_;
  std::uint32_t sink_module_ = PA_INVALID_INDEX;
  std::uint32_t source_module_ = PA_INVALID_INDEX;
  bool reused_ = false;
  pa_stream* feed_ = nullptr;  // under the client's lock
  AudioUnit unit_ = nullptr;
  UInt32 channels_ = 0;
  std::size_t target_frames_ = 0;
  std::size_t trim_frames_ = 0;
  std::unique_ptr<float[]> capture_buffer_;
  std::size_t capture_buffer_samples_ = 0;
  SpscProducer<float> producer_;  // the HAL's I/O thread
  SpscConsumer<float> consumer_;  // the client's loop thread
  std::atomic<bool> primed_{false};
  std::atomic<std::uint64_t> underruns_{0};
  std::atomic<std::uint64_t> overruns_{0};
};

}  // namespace orvena::audioserver
