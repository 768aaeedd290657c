// What a simulated input device captures: a generator, a looped take (the
// built-in voice, a WAV file), samples fed by a test, or a loop-back ring
// filled by a simulated output device.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/spsc_ring.h"

namespace orvena::coreaudio::sim {

// The sample rates a simulated device or a WAV take may have.
inline constexpr double kMinSimulatedRate = 8000.0;
inline constexpr double kMaxSimulatedRate = 384000.0;

class SignalSource {
 public:
  virtual ~SignalSource() = default;
  // Called before I/O starts and whenever the rate changes (not real-time).
  virtual void prepare(double sample_rate) = 0;
  // Fills `frames` interleaved frames of `channels`. Real-time.
  virtual void render_rt(float* out, unsigned frames, unsigned channels) noexcept = 0;
};

enum class GeneratorKind { kSilence, kTone, kNoise };

std::unique_ptr<SignalSource> make_generator(GeneratorKind kind, double frequency, double level);
// Loops mono `samples` recorded at `sample_rate`, converted to the device rate
// as it plays (linear interpolation: a simulator's source, not a quality
// converter).
std::unique_ptr<SignalSource> make_looped_take(std::vector<float> samples, double sample_rate);
// A looped WAV file (every channel of the device gets file channel n modulo the
// file's channels). A header whose rate lies outside the simulated rates, with
// no channel or more than 64, or a take of more than 2^26 samples is refused
// with an error naming it.
Expected<std::unique_ptr<SignalSource>> make_wav_source(const std::string& path);

// Samples a test hands over, interleaved in the device's channel count;
// silence when none are waiting.
class FedSource final : public SignalSource {
 public:
  explicit FedSource(std::size_t capacity);
  void prepare(double) override {}
  void render_rt(float* out, unsigned frames, unsigned channels) noexcept override;
  // Queues samples (test thread); returns how many fitted.
  std::size_t feed(std::span<const float> interleaved);

 private:
  SpscProducer<float> producer_;
  SpscConsumer<float> consumer_;
};

}  // namespace orvena::coreaudio::sim
