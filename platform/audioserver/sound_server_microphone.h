// "ORVENA Microphone" for every program on the desktop: publishes the virtual
// microphone driver's input device into the desktop's sound server as a
// source of the same name that any program can record from.
//
// In the server: a null sink "orvena_microphone_feed" and the source
// "orvena_microphone" ("ORVENA Microphone") remapped from its monitor, both
// marked with the property orvena.published=microphone (which the device
// provider of pulse/ leaves out of the HAL). In the program: a HAL capture
// unit on the driver's "ORVENA Microphone" (the audio-server stand-in's
// device, so the driver and its loop-back stay in the path) feeds a playback
// stream into the sink. So the source carries exactly what the engine plays
// into "ORVENA Output".
//
// One clock: the sink's. The driver's clock domain is driven by the feed:
// each time the server asks for audio, the feed ticks the domain, which runs
// a cycle of "ORVENA Output" (the engine plays into the loop-back) and then
// of "ORVENA Microphone" (the capture unit reads it back), and the feed hands
// over what was read, all on the client's loop thread. Nothing waits between
// two clocks, so no margin grows and nothing slips; the engine's output
// stage is where the microphone's clock meets the sink's.
//
// A glitch costs its silence, never lasting delay: the stream never
// prebuffers, so when the server finds it empty the sink plays silence and
// the late frames are dropped. Those frames are counted, with the
// loop-back's own gaps, as the driver devices' slips
// (kAudioDevicePropertyIOSlips).
//
//   auto published = SoundServerMicrophone::publish({.client = {.name = "ORVENA Microphone"}});
//   if (!published) log(published.error());
//   ...
//   published->reset();   // the source and the sink leave the server
//
// What a run leaves behind when it is killed is found at the next publish:
// a complete pair is reused (programs recording it keep recording), anything
// else is removed and made anew, so the server never holds two. While the
// program that published a pair still runs (a second instance started where
// launches cannot hand over, without a session bus), publishing fails and
// leaves the pair alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/coreaudio/audio_unit.h"
#include "platform/coreaudio/device_provider.h"
#include "platform/coreaudio/pulse/frame_fifo.h"
#include "platform/coreaudio/pulse/playback_stream.h"
#include "platform/coreaudio/pulse/pulse_client.h"

namespace orvena::audioserver {

struct SoundServerMicrophoneSettings {
  coreaudio::pulse::ClientSettings client;
  // The HAL input device whose audio is published, under its own name.
  std::string device = "ORVENA Microphone";
  // The feed's buffer in the server and the smallest request, in frames at
  // the device's rate: the buffer less a request is how late the server's
  // own relay may be before the sink plays silence.
  std::uint32_t server_buffer_frames = 960;
  std::uint32_t request_frames = 240;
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

  // The length of the server's buffer for the feed, in frames, as the server set it.
  std::uint32_t server_buffer_frames() const;
  // The frames of each cycle the feed runs (the driver devices' buffer).
  UInt32 cycle_frames() const { return cycle_frames_; }

  // Whether the last publish found a complete pair left by an earlier run.
  bool reused() const { return reused_; }
  // What the loop-back and the feed lost or made up so far.
  AudioDeviceIOSlips slips() const;

 private:
  explicit SoundServerMicrophone(std::unique_ptr<coreaudio::pulse::Client> client);
  Status adopt_or_load(UInt32 rate, UInt32 channels);
  Status wait_until_unloaded(const std::vector<coreaudio::pulse::ModuleInfo>& unloaded);
  Status open_feed(UInt32 rate, UInt32 channels, std::uint32_t buffer_frames, std::uint32_t request_frames);
  Status start_capture(AudioObjectID device, UInt32 rate, UInt32 channels);
  static OSStatus on_input(void* self, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time, UInt32 bus,
                           UInt32 frames, AudioBufferList* data);
  static void on_write(pa_stream* stream, std::size_t bytes, void* self);

  std::unique_ptr<coreaudio::pulse::Client> client_;
  std::uint32_t sink_module_ = PA_INVALID_INDEX;
  std::uint32_t source_module_ = PA_INVALID_INDEX;
  bool reused_ = false;
  // The driver devices' clock, ticked by the feed.
  std::unique_ptr<coreaudio::DrivenClock> clock_;
  UInt32 cycle_frames_ = 0;
  pa_stream* feed_ = nullptr;  // under the client's lock
  AudioUnit unit_ = nullptr;
  UInt32 channels_ = 0;
  std::unique_ptr<float[]> capture_buffer_;
  std::size_t capture_buffer_samples_ = 0;
  // Loop thread: what the capture read this request, on its way to the server.
  std::unique_ptr<coreaudio::pulse::FrameFifo> fifo_;
  std::unique_ptr<coreaudio::pulse::PlaybackUnderruns> underruns_;
};

}  // namespace orvena::audioserver
