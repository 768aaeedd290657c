/*
 * Produces the samples a simulated input device captures, by computing them, looping a take held
 * in memory or passing on what a test has queued. The device calls prepare with its rate first,
 * and render_rt then fills one interleaved block after another, continuing from the position the
 * object keeps. WAV files are checked and read completely when the source is made, so rendering
 * does no file access.
 */
#include "platform/coreaudio/sim/signal_source.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "common/saturating_cast.h"

namespace orvena::coreaudio::sim {
namespace {

class Generator final : public SignalSource {
 public:
  Generator(GeneratorKind kind, double frequency, double level) : kind_(kind), frequency_(frequency), level_(level) {}
  // Cycles per frame: 1000 Hz at 48000 Hz gives 1/48, one cycle every 48 frames. The phase is
  // kept, so a tone goes on from where it was.
  void prepare(double sample_rate) override { step_ = frequency_ / sample_rate; }
  void render_rt(float* out, unsigned frames, unsigned channels) noexcept override {
    for (unsigned f = 0; f < frames; ++f) {
      const float value = static_cast<float>(level_ * next_rt());
      std::fill_n(out + static_cast<std::size_t>(f) * channels, channels, value);
    }
  }

 private:
  double next_rt() noexcept {
    switch (kind_) {
      case GeneratorKind::kSilence:
        return 0.0;
      case GeneratorKind::kTone: {
        const double value = std::sin(2.0 * std::numbers::pi * phase_);
        // The phase stays below one cycle, so its precision does not fade during a long run.
        phase_ = std::fmod(phase_ + step_, 1.0);
        return value;
      }
      case GeneratorKind::kNoise:
        // A xorshift generator: a state of zero would stay zero, so the start value must not be
        // zero. That value is fixed, so each noise source yields the same sequence.
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        // The top 53 bits divided by 2^52 lie in [0, 2); subtracting 1 gives [-1, 1).
        return static_cast<double>(state_ >> 11) / static_cast<double>(1ULL << 52) - 1.0;
    }
    return 0.0;
  }

  GeneratorKind kind_;
  double frequency_;
  double level_;
  double step_ = 0.0;
  double phase_ = 0.0;
  std::uint64_t state_ = 0x2545F4914F6CDD1DULL;
};

// A take of `file_channels` interleaved channels, looped. The device's frame
// f plays the take at position f × file rate / device rate, interpolated; the
// loop restarts after as many device frames as the take lasts.
class LoopedTake final : public SignalSource {
 public:
  LoopedTake(std::vector<float> samples, unsigned file_channels, double file_rate)
      : take_(std::move(samples)), file_channels_(file_channels), file_rate_(file_rate) {}
  void prepare(double sample_rate) override {
    sample_rate_ = sample_rate;
    // A take of 48000 frames at 48000 Hz lasts 44100 frames on a 44100 Hz device. An empty take
    // gives a loop of 0 frames.
    const std::size_t take_frames = take_.size() / file_channels_;
    // A device rate of 0 (or one that is not a number) plays silence.
    loop_frames_ = sample_rate == file_rate_
                       ? take_frames
                       : saturating_cast<std::size_t>(static_cast<double>(take_frames) * sample_rate / file_rate_);
    frame_ = 0;
  }
  void render_rt(float* out, unsigned frames, unsigned channels) noexcept override {
    const std::size_t take_frames = take_.size() / file_channels_;
    for (unsigned f = 0; f < frames; ++f) {
      float* row = out + static_cast<std::size_t>(f) * channels;
      // Covers an empty take and a call before prepare. Without it, take_frames - 1 could wrap and
      // the modulo below would divide by zero.
      if (loop_frames_ == 0) {
        std::fill_n(row, channels, 0.0F);
        continue;
      }
      // A 24000 Hz take on a 48000 Hz device: frame 3 sits at position 1.5, halfway between take
      // frames 1 and 2.
      const double position = static_cast<double>(frame_) * file_rate_ / sample_rate_;
      const auto left = static_cast<std::size_t>(position);
      // The last frame has no right neighbour, so it is blended with itself rather than with the
      // start of the loop.
      const std::size_t right = std::min(left + 1, take_frames - 1);
      const auto weight = static_cast<float>(position - static_cast<double>(left));
      for (unsigned c = 0; c < channels; ++c) {
        const float a = take_[left * file_channels_ + c % file_channels_];
        const float b = take_[right * file_channels_ + c % file_channels_];
        row[c] = a + (b - a) * weight;
      }
      frame_ = (frame_ + 1) % loop_frames_;
    }
  }

 private:
  std::vector<float> take_;
  unsigned file_channels_;
  double file_rate_;
  double sample_rate_ = 0.0;
  std::size_t loop_frames_ = 0;
  std::size_t frame_ = 0;
};

// Enough for minutes of stereo at any simulated rate (256 MB of samples).
constexpr sf_count_t kMaxWavSamples = sf_count_t{1} << 26;
constexpr int kMaxWavChannels = 64;

}  // namespace

std::unique_ptr<SignalSource> make_generator(GeneratorKind kind, double frequency, double level) {
  return std::make_unique<Generator>(kind, frequency, level);
}

std::unique_ptr<SignalSource> make_looped_take(std::vector<float> samples, double sample_rate) {
  return std::make_unique<LoopedTake>(std::move(samples), 1, sample_rate);
}

Expected<std::unique_ptr<SignalSource>> make_wav_source(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return Error("Cannot open WAV file " + path, Error(sf_strerror(nullptr)));
  const auto refuse = [&](const std::string& why) {
    sf_close(file);
    return Error("Cannot use WAV file " + path, Error(why));
  };
  if (!(info.samplerate >= kMinSimulatedRate && info.samplerate <= kMaxSimulatedRate)) {
    return refuse("sample rate " + std::to_string(info.samplerate) + " Hz lies outside " +
                  std::to_string(static_cast<int>(kMinSimulatedRate)) + " to " +
                  std::to_string(static_cast<int>(kMaxSimulatedRate)) + " Hz");
  }
  if (info.channels <= 0 || info.channels > kMaxWavChannels) {
    return refuse("channel count " + std::to_string(info.channels) + " lies outside 1 to " +
                  std::to_string(kMaxWavChannels));
  }
  // Divides the limit instead of multiplying the header's numbers, which could overflow. Stereo
  // may have 2^25 frames, about 699 seconds at 48000 Hz. The channel check above rules out a
  // division by zero.
  if (info.frames < 0 || info.frames > kMaxWavSamples / info.channels) {
    return refuse("frame count " + std::to_string(info.frames) + " of " + std::to_string(info.channels) +
                  " channels exceeds " + std::to_string(kMaxWavSamples) + " samples");
  }
  std::vector<float> samples(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
  const sf_count_t read = sf_readf_float(file, samples.data(), info.frames);
  sf_close(file);
  // A file shorter than its header claims is refused rather than padded with silence.
  if (read != info.frames) return Error("Cannot read WAV file " + path);
  return std::unique_ptr<SignalSource>(
      std::make_unique<LoopedTake>(std::move(samples), static_cast<unsigned>(info.channels), info.samplerate));
}

FedSource::FedSource(std::size_t capacity) {
  auto ring = make_spsc_ring<float>(capacity);
  producer_ = std::move(ring.producer);
  consumer_ = std::move(ring.consumer);
}

void FedSource::render_rt(float* out, unsigned frames, unsigned channels) noexcept {
  const std::size_t wanted = static_cast<std::size_t>(frames) * channels;
  const std::size_t got = consumer_.pop(std::span<float>(out, wanted));
  // What the test has not supplied in time becomes silence: with 300 of 512 samples waiting, the
  // last 212 are zero.
  std::fill(out + got, out + wanted, 0.0F);
}

std::size_t FedSource::feed(std::span<const float> interleaved) { return producer_.push(interleaved); }

}  // namespace orvena::coreaudio::sim
