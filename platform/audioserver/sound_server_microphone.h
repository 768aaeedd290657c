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
//   if (!published) log(published.error());          // nothing to publish
//   else if (!(*published)->published()) ...          // not yet: it keeps trying
//   ...
//   published->reset();   // the source and the sink leave the server
//
// Whatever takes it out of the server, it comes back by itself: when the
// server goes away, so does the publication (the driver devices go back to
// their own clock, and the engine plays on into "ORVENA Output"), and it is
// published again when the server is back at the same address; when the
// desktop removes the feed sink, the source, either module or the feed
// (with the server still there), the rest is removed and the pair made
// anew a second later, and the recorders that the server moved to another
// source meanwhile (a call) are moved back onto it. A first publication
// that fails is tried again the same way. While the server answers and
// refuses, the attempts back off (up to Reconnector::kLongestWait apart),
// with a warning after the third in a row.
//
// What a run leaves behind when it is killed is found at the next publish:
// a complete pair is reused (programs recording it keep recording), anything
// else is removed and made anew, so the server never holds two. While the
// program that published a pair still runs (a second instance started where
// launches cannot hand over, without a session bus), publishing is refused
// and leaves the pair alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
  // Runs on the reconnecting thread each time the microphone left the
  // server (false) or is in it again (true); not for what publish() did.
  std::function<void(bool published)> changed;
  // Tests: runs on the thread that tells of a loss, before it is handled.
  std::function<void()> loss_told;
};

namespace detail {
class MicrophonePublication;
enum class PublicationLoss;
enum class PublishFailure;
}  // namespace detail

class SoundServerMicrophone {
 public:
  static constexpr const char* kSourceName = "orvena_microphone";
  static constexpr const char* kFeedSinkName = "orvena_microphone_feed";

  // Publishes at once when it can, else keeps trying (published() tells);
  // fails only when there is no such device to publish.
  static Expected<std::unique_ptr<SoundServerMicrophone>> publish(SoundServerMicrophoneSettings settings);
  // Stops trying, stops the feed and removes the source and the sink from
  // the server. Safe while the server goes away.
  ~SoundServerMicrophone();
  SoundServerMicrophone(const SoundServerMicrophone&) = delete;
  SoundServerMicrophone& operator=(const SoundServerMicrophone&) = delete;

  // Whether it is in the server now (not while the server is away).
  bool published() const;
  // Why the last attempt to publish failed, while it is not published.
  std::optional<Error> last_error() const;
  // The frames of each cycle the feed runs (the driver devices' buffer).
  UInt32 cycle_frames() const;
  // Whether the last publication found a complete pair left by an earlier run.
  bool reused() const;
  // What the loop-back and the feed lost or made up so far.
  AudioDeviceIOSlips slips() const;

 private:
  explicit SoundServerMicrophone(SoundServerMicrophoneSettings settings);
  // Any thread: a publication of this generation told of its loss.
  void loss_told(std::uint64_t generation, detail::PublicationLoss loss);
  // The reconnecting thread.
  void drop_publication();
  coreaudio::pulse::Reconnector::Attempt try_publish();
  // None when it is published now.
  std::optional<detail::PublishFailure> make_publication();

  const SoundServerMicrophoneSettings settings_;
  // Each publication tells its loss with its own number: one that an
  // attempt replaced no longer counts.
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> removed_{false};  // the last loss left the server there
  // The reconnecting thread (and publish(), before it runs): the recorders
  // to bring back and the server start they belong to; refusals in a row.
  std::vector<std::uint32_t> recorders_;
  std::uint32_t recorders_cookie_ = 0;
  int refusals_ = 0;
  mutable std::mutex mutex_;
  std::unique_ptr<detail::MicrophonePublication> publication_;  // under mutex_
  std::optional<Error> last_error_;                             // under mutex_
  coreaudio::pulse::Reconnector reconnector_;
};

}  // namespace orvena::audioserver
