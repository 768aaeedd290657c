// Where a simulated output device's audio goes: memory (tests read it
// back), a WAV file (written by a background thread, never by the I/O
// thread), nowhere, or a loop-back ring that a simulated input reads.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/spsc_ring.h"

namespace orvena::coreaudio::sim {

class SignalSink {
 public:
  virtual ~SignalSink() = default;
  // Before I/O starts / after it stops (not real-time).
  virtual Status start(double sample_rate, unsigned channels) = 0;
  virtual void stop() = 0;
  virtual void write_rt(const float* interleaved, unsigned frames, unsigned channels) noexcept = 0;
};

// Keeps the first `capacity_samples` samples played (interleaved).
class MemorySink final : public SignalSink {
 public:
  explicit MemorySink(std::size_t capacity_samples);
  Status start(double, unsigned) override { return {}; }
  void stop() override {}
  void write_rt(const float* interleaved, unsigned frames, unsigned channels) noexcept override;
  // A copy of what has been played so far (any thread).
  std::vector<float> captured() const;
  // Frames that did not fit.
  std::uint64_t dropped_frames() const { return dropped_frames_.load(std::memory_order_relaxed); }

 private:
  std::vector<float> samples_;
  std::atomic<std::size_t> written_{0};  // release: samples before it are complete
  std::atomic<std::uint64_t> dropped_frames_{0};
};

std::unique_ptr<SignalSink> make_discard_sink();
// Writes 32-bit float WAV at the device's rate and channels.
std::unique_ptr<SignalSink> make_wav_sink(std::string path);

// A loop-back ring: what an output device plays, an input device captures.
// Interleaved frames of `channels`; the reader gets silence when it is empty
// and the writer drops what does not fit.
class LoopbackRing {
 public:
  LoopbackRing(std::size_t capacity_frames, unsigned channels);
  std::unique_ptr<SignalSink> make_sink();
  std::unique_ptr<class SignalSource> make_source();

 private:
  friend class LoopbackSink;
  friend class LoopbackSource;
  unsigned channels_;
  SpscProducer<float> producer_;
  SpscConsumer<float> consumer_;
};

}  // namespace orvena::coreaudio::sim
