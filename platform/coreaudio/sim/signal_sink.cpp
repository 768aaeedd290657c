/*
 * Takes the audio a simulated output device plays and stores it, drops it, writes it to a WAV file
 * or hands it to a simulated input. A start call comes before the blocks that write_rt delivers,
 * and stop comes after them. The file work stays off the I/O thread: write_rt pushes into a ring
 * that a writer thread empties. The loop-back classes share one ring by reference, so the
 * LoopbackRing must outlive the sinks and sources it makes.
 */
#include "platform/coreaudio/sim/signal_sink.h"

#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/thread.h"
#include "platform/coreaudio/sim/signal_source.h"

namespace orvena::coreaudio::sim {

MemorySink::MemorySink(std::size_t capacity_samples) : samples_(capacity_samples) {}

void MemorySink::write_rt(const float* interleaved, unsigned frames, unsigned channels) noexcept {
  const std::size_t at = written_.load(std::memory_order_relaxed);
  const std::size_t wanted = static_cast<std::size_t>(frames) * channels;
  // written_ stays at or below the array size, so the subtraction cannot wrap. With room for 10
  // samples, 8 written and 3 stereo frames arriving, 6 are wanted, 2 fit and (6 - 2) / 2 = 2
  // frames count as dropped.
  const std::size_t fits = std::min(wanted, samples_.size() - at);
  std::copy_n(interleaved, fits, samples_.begin() + static_cast<std::ptrdiff_t>(at));
  if (fits < wanted) dropped_frames_.fetch_add((wanted - fits) / std::max(channels, 1U), std::memory_order_relaxed);
  // Stored after the copy with release order, so captured(), which loads it with acquire, copies
  // finished samples.
  written_.store(at + fits, std::memory_order_release);
}

std::vector<float> MemorySink::captured() const {
  const std::size_t count = written_.load(std::memory_order_acquire);
  return {samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(count)};
}

namespace {

class DiscardSink final : public SignalSink {
 public:
  Status start(double, unsigned) override { return {}; }
  void stop() override {}
  void write_rt(const float*, unsigned, unsigned) noexcept override {}
};

// The I/O thread hands samples to a ring; a writer thread drains it to the file.
class WavSink final : public SignalSink {
 public:
  explicit WavSink(std::string path) : path_(std::move(path)) {}
  ~WavSink() override { stop(); }

  Status start(double sample_rate, unsigned channels) override {
    stop();
    SF_INFO info{};
    info.samplerate = static_cast<int>(sample_rate);
    info.channels = static_cast<int>(channels);
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    file_ = sf_open(path_.c_str(), SFM_WRITE, &info);
    if (file_ == nullptr) return Error("Cannot write WAV file " + path_, Error(sf_strerror(nullptr)));
    channels_ = channels;
    // Two seconds of room: the writer drains every 20 ms.
    auto ring = make_spsc_ring<float>(static_cast<std::size_t>(sample_rate * 2.0) * channels);
    producer_ = std::move(ring.producer);
    consumer_ = std::move(ring.consumer);
    // Cleared before the thread starts; a flag left over from an earlier stop() would end the
    // drain loop after one pass.
    stopping_.store(false);
    auto thread = Thread::spawn("orvena-sim-wav", [this] { drain_loop(); });
    if (!thread) {
      // With file_ back to null, a later stop() returns early instead of joining a thread that was
      // not started.
      sf_close(file_);
      file_ = nullptr;
      return Error("Cannot start the WAV writer", thread.error());
    }
    writer_ = std::move(*thread);
    return {};
  }

  void stop() override {
    if (file_ == nullptr) return;
    // The order matters: raise the flag, wait until the writer has drained the ring, then close
    // the file it writes to.
    stopping_.store(true);
    (void)writer_.join();
    sf_close(file_);
    file_ = nullptr;
  }

  void write_rt(const float* interleaved, unsigned frames, unsigned channels) noexcept override {
    producer_.push(std::span<const float>(interleaved, static_cast<std::size_t>(frames) * channels));
  }

 private:
  void drain_loop() {
    std::vector<float> chunk(4096 * channels_);
    for (;;) {
      // Read before draining, so samples pushed before the flag was raised are still written in
      // this last pass. Testing the flag after the drain could lose samples that arrived in
      // between.
      const bool last = stopping_.load();
      for (;;) {
        const std::size_t got = consumer_.pop(chunk);
        if (got == 0) break;
        // libsndfile counts frames here, not samples: 8192 stereo samples are 4096 frames.
        sf_writef_float(file_, chunk.data(), static_cast<sf_count_t>(got / channels_));
      }
      if (last) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::string path_;
  SNDFILE* file_ = nullptr;
  unsigned channels_ = 1;
  SpscProducer<float> producer_;
  SpscConsumer<float> consumer_;
  std::atomic<bool> stopping_{false};
  Thread writer_;
};

}  // namespace

std::unique_ptr<SignalSink> make_discard_sink() { return std::make_unique<DiscardSink>(); }
std::unique_ptr<SignalSink> make_wav_sink(std::string path) { return std::make_unique<WavSink>(std::move(path)); }

// Stays outside the unnamed namespace because LoopbackRing names it as a friend.
class LoopbackSink final : public SignalSink {
 public:
  explicit LoopbackSink(LoopbackRing& ring) : ring_(ring) {}
  Status start(double, unsigned) override { return {}; }
  void stop() override {}
  void write_rt(const float* interleaved, unsigned frames, unsigned channels) noexcept override {
    for (unsigned f = 0; f < frames; ++f) {
      float frame[2] = {0.0F, 0.0F};
      for (unsigned c = 0; c < std::min(channels, ring_.channels_); ++c) frame[c] = interleaved[f * channels + c];
      if (ring_.producer_.push(std::span<const float>(frame, ring_.channels_)) < ring_.channels_) return;
    }
  }

 private:
  LoopbackRing& ring_;
};

class LoopbackSource final : public SignalSource {
 public:
  explicit LoopbackSource(LoopbackRing& ring) : ring_(ring) {}
  void prepare(double) override {}
  void render_rt(float* out, unsigned frames, unsigned channels) noexcept override {
    for (unsigned f = 0; f < frames; ++f) {
      float frame[2] = {0.0F, 0.0F};
      // Takes a frame when all its channels are waiting, so left and right cannot swap places;
      // otherwise the frame stays silent.
      if (ring_.consumer_.available() >= ring_.channels_) ring_.consumer_.pop(std::span<float>(frame, ring_.channels_));
      for (unsigned c = 0; c < channels; ++c) out[f * channels + c] = frame[c % ring_.channels_];
    }
  }

 private:
  LoopbackRing& ring_;
};

// At most two channels, since both loop-back classes use a two-sample frame buffer.
LoopbackRing::LoopbackRing(std::size_t capacity_frames, unsigned channels) : channels_(std::clamp(channels, 1U, 2U)) {
  auto ring = make_spsc_ring<float>(capacity_frames * channels_);
  producer_ = std::move(ring.producer);
  consumer_ = std::move(ring.consumer);
}

std::unique_ptr<SignalSink> LoopbackRing::make_sink() { return std::make_unique<LoopbackSink>(*this); }
std::unique_ptr<SignalSource> LoopbackRing::make_source() { return std::make_unique<LoopbackSource>(*this); }

}  // namespace orvena::coreaudio::sim
