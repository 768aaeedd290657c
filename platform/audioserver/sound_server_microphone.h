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
// When the server goes away, so does the publication: the driver devices go
// back to their own clock (the engine plays on into "ORVENA Output"). When it
// comes back at the same address, the microphone is published again.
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
#include <mutex>
#include <string>

#include "common/error.h"
#include "platform/coreaudio/core_audio_types.h"
#include "platform/coreaudio/pulse/pulse_client.h"
#include "platform/coreaudio/pulse/reconnector.h"

namespace orvena::audioserver {

struct SoundServerMicrophoneSettings {
  coreaudio::pulse::ClientSettings client;
  // The HAL input device whose audio is published, under its own name.
  std::string device = "ORVENA Microphone";
  // The feed's buffer in the server and the smallest request, in frames at
  // the device's rate. The feed fills the buffer only as far as the engine
  // has audio (30-40 ms); the rest is room for a burst after a stall.
  std::uint32_t server_buffer_frames = 4800;
  std::uint32_t request_frames = 240;
};

namespace detail {
class MicrophonePublication;
}  // namespace detail

class SoundServerMicrophone {
 public:
  static constexpr const char* kSourceName = "orvena_microphone";
  static constexpr const char* kFeedSinkName = "orvena_microphone_feed";

  // Fails when the first publication fails (no server, a running owner, no
  // driver device); from then on the microphone follows the server.
  static Expected<std::unique_ptr<SoundServerMicrophone>> publish(SoundServerMicrophoneSettings settings);
  // Stops the feed and removes the source and the sink from the server.
  ~SoundServerMicrophone();
  SoundServerMicrophone(const SoundServerMicrophone&) = delete;
  SoundServerMicrophone& operator=(const SoundServerMicrophone&) = delete;

  // Whether it is in the server now (not while the server is away).
  bool published() const;
  // The frames of each cycle the feed runs (the driver devices' buffer).
  UInt32 cycle_frames() const;
  // Whether the last publication found a complete pair left by an earlier run.
  bool reused() const;
  // What the loop-back and the feed lost or made up so far.
  AudioDeviceIOSlips slips() const;

 private:
  explicit SoundServerMicrophone(SoundServerMicrophoneSettings settings);
  // The reconnecting thread: the server went away / may be back.
  void drop_publication();
  bool try_publish();

  const SoundServerMicrophoneSettings settings_;
  mutable std::mutex mutex_;
  std::unique_ptr<detail::MicrophonePublication> publication_;  // under mutex_
  std::unique_ptr<coreaudio::pulse::Reconnector> reconnector_;
};

}  // namespace orvena::audioserver
