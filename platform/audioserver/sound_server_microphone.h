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
// playback stream into the sink through a StreamRing. So the source carries
// exactly what the engine plays into "ORVENA Output".
//
// A glitch costs its silence, never lasting delay: the stream never
// prebuffers (a late write plays on from where it would have been), and an
// underrun's late frames are dropped (the ring's margin grows by a step, see
// stream_ring.h). The null sink runs on the system's monotonic clock, as the
// driver does, so nothing steers the feed; a server whose sink drifts from
// it costs a trim now and then.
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

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/coreaudio/audio_unit.h"
#include "platform/coreaudio/pulse/pulse_client.h"
#include "platform/coreaudio/pulse/stream_ring.h"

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

  // The server asks for the feed in requests of this length: 10 ms.
  static UInt32 request_frames(UInt32 rate) { return rate / 100; }
  // The length of the server's buffer for the feed, in frames.
  std::uint32_t server_buffer_frames() const;

  // Whether the last publish found a complete pair left by an earlier run.
  bool reused() const { return reused_; }
  // What went wrong on the way from the driver's microphone to the server.
  coreaudio::pulse::IoCounters counters() const;
  // The fill the feed's ring keeps beyond a request: one cycle of the
  // driver's microphone and a jitter margin.
  std::size_t target_frames() const { return ring_->target_frames(); }

 private:
  explicit SoundServerMicrophone(std::unique_ptr<coreaudio::pulse::Client> client);
  Status adopt_or_load(UInt32 rate, UInt32 channels);
  Status wait_until_unloaded(const std::vector<coreaudio::pulse::ModuleInfo>& unloaded);
  Status open_feed(UInt32 rate, UInt32 channels, UInt32 cycle_frames);
  Status start_capture(AudioObjectID device, UInt32 rate, UInt32 channels);
  static OSStatus on_input(void* self, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time, UInt32 bus,
                           UInt32 frames, AudioBufferList* data);
  static void on_write(pa_stream* stream, std::size_t bytes, void* self);
  static void on_underflow(pa_stream* stream, void* self);

  std::unique_ptr<coreaudio::pulse::Client> client_;
  std::uint32_t sink_module_ = PA_INVALID_INDEX;
  std::uint32_t source_module_ = PA_INVALID_INDEX;
  bool reused_ = false;
  pa_stream* feed_ = nullptr;          // under the client's lock
  AudioUnit unit_ = nullptr;
  UInt32 channels_ = 0;
  UInt32 rate_ = 0;
  std::unique_ptr<float[]> capture_buffer_;
  std::size_t capture_buffer_samples_ = 0;
  // Written by the HAL's I/O thread, read by the client's loop thread.
  std::unique_ptr<coreaudio::pulse::StreamRing> ring_;
  std::atomic<std::uint64_t> server_underruns_{0};  // loop thread; relaxed, a statistic
};

}  // namespace orvena::audioserver
