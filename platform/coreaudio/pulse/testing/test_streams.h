// Streams of a second client, as another program on the desktop would open
// them: a player that loops a signal into a sink, and a recorder that keeps
// what a source delivers together with the time its first frame arrived.
//
//   TestPlayer player(server.control(), mic.feed_sink, signal, 48000, 1);
//   TestRecorder recorder(server.control(), "orvena_microphone", 48000, 2);
//   std::this_thread::sleep_for(2s);
//   std::vector<float> heard = recorder.samples();
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/coreaudio/pulse/pulse_client.h"

namespace orvena::coreaudio::pulse::testing {

// Microseconds on the clock libpulse stamps its timing with.
std::uint64_t now_us();

// Where `result` best matches `reference`, both recorded on this client's
// clock: the delay from one to the other and the normalised correlation
// there (1: the same waveform), from the best-matching quarter second of the
// last two. Uses the first channel of each.
struct DelayEstimate {
  double delay_ms = 0.0;
  double correlation = 0.0;
};
DelayEstimate estimate_delay(const std::vector<float>& reference, std::uint32_t reference_channels,
                             std::uint64_t reference_first_us, const std::vector<float>& result,
                             std::uint32_t result_channels, std::uint64_t result_first_us, std::uint32_t rate,
                             double max_delay_ms);

class TestPlayer {
 public:
  // Plays `signal` (interleaved) in a loop until destroyed; check ok().
  TestPlayer(Client& client, const std::string& sink, std::vector<float> signal, std::uint32_t rate,
             std::uint32_t channels);
  ~TestPlayer();
  Status ok() const { return status_; }

 private:
  static void on_write(pa_stream* stream, std::size_t bytes, void* self);
  Client& client_;
  std::vector<float> signal_;
  std::size_t position_ = 0;
  std::size_t piece_bytes_;  // writes are whole pieces: see whole_microsecond_frames
  pa_stream* stream_ = nullptr;
  Status status_;
};

// What becomes of a recorder when its source goes: it ends, or the server
// moves it to another source (as a call goes on with the default one).
enum class WhenSourceGoes { kEnd, kMove };

// A record stream of `source` in 10 ms fragments, as a call program opens
// one: each chunk the server delivers (a hole in it as silence) goes to
// `chunk` on the client's loop thread, until destroyed; check ok().
class SourceReader {
 public:
  using Chunk = std::function<void(const float* interleaved, std::size_t frames)>;
  SourceReader(Client& client, const std::string& source, std::uint32_t rate, std::uint32_t channels, Chunk chunk,
               WhenSourceGoes when_source_goes = WhenSourceGoes::kEnd);
  ~SourceReader();
  Status ok() const { return status_; }
  // The stream failed or ended (its source went away, the server died).
  bool ended() const { return ended_.load(std::memory_order_acquire); }
  // The stream's index among the server's source outputs.
  std::uint32_t index() const;

 private:
  static void on_read(pa_stream* stream, std::size_t bytes, void* self);
  static void on_state(pa_stream* stream, void* self);
  Client& client_;
  const std::uint32_t channels_;
  const Chunk chunk_;
  std::vector<float> silence_;
  pa_stream* stream_ = nullptr;
  Status status_;
  std::atomic<bool> ended_{false};
};

class TestRecorder {
 public:
  // Records `source` (interleaved float at that rate and channel count) until destroyed; check ok().
  TestRecorder(Client& client, const std::string& source, std::uint32_t rate, std::uint32_t channels,
               WhenSourceGoes when_source_goes = WhenSourceGoes::kEnd);
  ~TestRecorder();
  Status ok() const { return reader_.ok(); }
  std::uint32_t index() const { return reader_.index(); }

  std::vector<float> samples() const;
  // now_us() at which the first recorded frame reached this client, once
  // known: recordings of the same fragment size compare without bias.
  std::optional<std::uint64_t> first_frame_us() const;
  // The stream failed or ended (its source went away, the server died).
  bool ended() const { return reader_.ended(); }

 private:
  void add(const float* interleaved, std::size_t frames);
  const std::uint32_t rate_;
  const std::uint32_t channels_;
  mutable std::mutex mutex_;
  std::vector<float> samples_;
  std::optional<std::uint64_t> first_frame_us_;
  SourceReader reader_;  // last: it calls add() until it is gone
};

}  // namespace orvena::coreaudio::pulse::testing
