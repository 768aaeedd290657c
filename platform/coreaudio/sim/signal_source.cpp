#include "platform/coreaudio/sim/signal_source.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/coreaudio/sim/resample_linear.h"

namespace orvena::coreaudio::sim {
namespace {

class Generator final : public SignalSource {
 public:
  Generator(GeneratorKind kind, double frequency, double level) : kind_(kind), frequency_(frequency), level_(level) {}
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
        phase_ = std::fmod(phase_ + step_, 1.0);
        return value;
      }
      case GeneratorKind::kNoise:
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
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

// A take of `file_channels` interleaved channels, looped.
class LoopedTake final : public SignalSource {
 public:
  LoopedTake(std::vector<float> samples, unsigned file_channels, double file_rate)
      : original_(std::move(samples)), file_channels_(file_channels), file_rate_(file_rate) {}
  void prepare(double sample_rate) override {
    converted_ = resample_linear(original_, file_channels_, file_rate_, sample_rate);
    position_ = 0;
  }
  void render_rt(float* out, unsigned frames, unsigned channels) noexcept override {
    const std::size_t take_frames = converted_.size() / file_channels_;
    for (unsigned f = 0; f < frames; ++f) {
      for (unsigned c = 0; c < channels; ++c) {
        out[static_cast<std::size_t>(f) * channels + c] =
            take_frames == 0 ? 0.0F : converted_[position_ * file_channels_ + c % file_channels_];
      }
      if (take_frames > 0) position_ = (position_ + 1) % take_frames;
    }
  }

 private:
  std::vector<float> original_;
  unsigned file_channels_;
  double file_rate_;
  std::vector<float> converted_;
  std::size_t position_ = 0;
};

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
  std::vector<float> samples(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
  const sf_count_t read = sf_readf_float(file, samples.data(), info.frames);
  sf_close(file);
  if (info.channels <= 0 || read != info.frames) return Error("Cannot read WAV file " + path);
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
  std::fill(out + got, out + wanted, 0.0F);
}

std::size_t FedSource::feed(std::span<const float> interleaved) { return producer_.push(interleaved); }

}  // namespace orvena::coreaudio::sim
