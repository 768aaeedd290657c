// One publication of "ORVENA Microphone" in the sound server, for as long as
// one connection to the server lasts (see sound_server_microphone.h): the
// null sink and the remapped source, the driver devices' clock driven by the
// feed, the capture unit on the driver's microphone and the feed stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/audioserver/detail/publication_watch.h"
#include "platform/audioserver/sound_server_microphone.h"
#include "platform/coreaudio/audio_unit.h"
#include "platform/coreaudio/device_provider.h"
#include "platform/coreaudio/pulse/frame_fifo.h"
#include "platform/coreaudio/pulse/playback_stream.h"
#include "platform/coreaudio/pulse/pulse_client.h"

namespace orvena::audioserver::detail {

// What kept a publication from being made.
enum class PublishFailure {
  kNoDevice,    // no such device in the program to publish
  kServerAway,  // no server to connect to
  kRefused,     // the server answered, and the pair or the feed could not be made
};

class MicrophonePublication {
 public:
  static constexpr const char* kSourceName = SoundServerMicrophone::kSourceName;
  static constexpr const char* kFeedSinkName = SoundServerMicrophone::kFeedSinkName;

  // `lost` runs once, on a loop thread of the publication's, when the
  // connection ends or the desktop takes the pair or the feed away.
  // A failure says its kind in `failure`.
  static Expected<std::unique_ptr<MicrophonePublication>> make(SoundServerMicrophoneSettings settings,
                                                               std::function<void(PublicationLoss)> lost,
                                                               PublishFailure& failure);
  // Stops the feed and removes the source and the sink from the server.
  ~MicrophonePublication();
  MicrophonePublication(const MicrophonePublication&) = delete;
  MicrophonePublication& operator=(const MicrophonePublication&) = delete;

  // The frames of each cycle the feed runs (the driver devices' buffer).
  UInt32 cycle_frames() const { return cycle_frames_; }

  // Whether the last publish found a complete pair left by an earlier run.
  bool reused() const { return reused_; }
  // What the loop-back and the feed lost or made up so far.
  AudioDeviceIOSlips slips() const;
  // Whether both connections to the server still stand.
  bool connected() const;
  // Whether the server plays what the feed gives: the engine's audio once
  // it plays into the driver, else the loop-back's silence.
  bool sounding() const { return sounding_.load(std::memory_order_relaxed); }
  // See PublicationWatch.
  const PublicationWatch& watch() const { return *watch_; }
  PublicationWatch& watch() { return *watch_; }

 private:
  explicit MicrophonePublication(std::unique_ptr<coreaudio::pulse::Client> client);
  Status adopt_or_load(UInt32 rate, UInt32 channels);
  Status wait_until_unloaded(const std::vector<coreaudio::pulse::ModuleInfo>& unloaded);
  Status open_feed(UInt32 rate, UInt32 channels, std::uint32_t buffer_frames, std::uint32_t request_frames);
  Status start_capture(AudioObjectID device, UInt32 rate, UInt32 channels);
  static OSStatus on_input(void* self, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time, UInt32 bus,
                           UInt32 frames, AudioBufferList* data);
  static void on_write(pa_stream* stream, std::size_t bytes, void* self);
  static void on_feed_state(pa_stream* stream, void* self);
  void tell_lost(PublicationLoss loss);
  // Loop thread: the server's buffer of the feed, once the server has granted it.
  bool know_buffer_rt(pa_stream* stream) noexcept;
  static void on_underflow(pa_stream* stream, void* self);
  static void on_gap_timing(pa_stream* stream, int success, void* self);
  void ask_where_the_gap_ended(pa_stream* stream);
  // The frame of the feed at a byte index of the server's (not negative).
  std::uint64_t frame_at(std::int64_t byte_index) const noexcept;
  static bool prime_rt(MicrophonePublication& self, coreaudio::DrivenOutput& output, std::size_t held,
                       std::uint64_t now_ns) noexcept;
  std::size_t fill_in_rt(pa_stream* stream, std::size_t held, coreaudio::DrivenOutput& output) noexcept;

  std::unique_ptr<coreaudio::pulse::Client> client_;
  std::function<void(PublicationLoss)> lost_;
  std::atomic<bool> loss_told_{false};
  std::unique_ptr<PublicationWatch> watch_;
  std::uint32_t sink_module_ = PA_INVALID_INDEX;
  std::uint32_t source_module_ = PA_INVALID_INDEX;
  bool reused_ = false;
  // The driver devices' clock, ticked by the feed.
  std::unique_ptr<coreaudio::DrivenClock> clock_;
  UInt32 cycle_frames_ = 0;
  std::size_t buffer_frames_ = 0;  // the feed's buffer in the server, as granted
  std::size_t granule_frames_ = 1;  // every write is a multiple: see pulse::whole_microsecond_frames
  // The least the server is left with after an answer: its request size as
  // granted (PipeWire's graph never cycles longer than a stream's request).
  std::size_t smallest_hold_ = 1;
  std::size_t idle_frames_ = 0;  // what the feed keeps in the server while nothing plays into the driver
  UInt32 rate_ = 0;
  // Loop thread: the engine last seen playing into the driver, whether the
  // server is to get its cushion before anything more of it, and whether the
  // server has had any of its audio (a gap before that is no dropout).
  std::uint32_t client_generation_ = 0;
  bool priming_ = true;
  bool heard_ = false;
  // Loop thread: the feed writes silence for want of the engine's audio (see fill_in_rt).
  bool filling_in_ = false;
  // Loop thread: what the server held right after the last answer, and
  // whether it has played any of the feed since it opened.
  std::size_t held_after_answer_ = 0;
  bool server_playing_ = false;
  std::atomic<bool> sounding_{false};
  // Loop thread: frames written to the feed since it opened, where the
  // server's read and write indexes count from; the gap the server is
  // playing, until its cost is known; late silence the feed wrote before
  // the server said where it ran dry; the timing asked for to find where a
  // gap ended, for which gap, and whether after the audio that ends it.
  struct Gap {
    std::uint64_t dry_at = 0;        // where the server ran dry
    std::uint64_t late = 0;          // the silence the feed wrote for it
    bool audio_since_late = false;   // whether audio followed that silence
  };
  struct LateSilence {
    std::uint64_t from = 0;
    std::uint64_t frames = 0;
  };
  std::uint64_t written_frames_ = 0;
  // Loop thread: when the server last asked, how long after the request
  // before it, what the server held and the engine had ready then, and the
  // longest the feed took over a request; the warning of a gap tells which
  // side left the server without audio.
  std::uint64_t last_request_ns_ = 0;
  std::uint64_t request_interval_ns_ = 0;
  std::size_t held_at_request_ = 0;
  std::uint64_t ready_at_request_ = 0;
  std::uint64_t longest_request_work_ns_ = 0;  // since the last gap's warning
  std::optional<Gap> gap_;
  std::optional<LateSilence> unclaimed_late_;
  pa_operation* gap_timing_ = nullptr;
  std::uint64_t timing_for_ = 0;
  bool timing_after_audio_ = false;
  pa_stream* feed_ = nullptr;  // under the client's lock
  bool feed_opened_ = false;   // under the client's lock
  AudioUnit unit_ = nullptr;
  UInt32 channels_ = 0;
  std::unique_ptr<float[]> capture_buffer_;
  std::size_t capture_buffer_samples_ = 0;
  // Loop thread: what the capture read this request, on its way to the server.
  std::unique_ptr<coreaudio::pulse::FrameFifo> fifo_;
};

}  // namespace orvena::audioserver::detail
