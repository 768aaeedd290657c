/*
 * Drives the denoiser with zeros, quiet noise, loud and full-scale signals and a synthesised
 * sentence, and checks its samples, probabilities, gains and allocations. Most tests push a whole
 * signal through process(), which feeds one state frame by frame. The output lags the input by one
 * frame, so comparisons with the input shift by FRAME_SIZE. The sentence is generated once for its
 * test suite and kept in static members, from which the fixture derives noisy mixes and decides
 * which frames count as speech.
 */
#include "rnnoise/denoise_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/realtime.h"
#include "common/testing/alloc_counter.h"

namespace orvena::rnnoise {
namespace {

using Signal = std::vector<float>;

// Runs whole frames of `in` through a fresh denoiser; the tail that does not
// fill a frame is dropped. Returns the output and each frame's probability.
struct Processed {
  Signal out;
  std::vector<float> speech_probability;
};
// The state belongs to the caller and keeps its history, so a second call on it would continue the
// signal rather than start again.
Processed process(DenoiseState& state, const Signal& in) {
  Processed p;
  const std::size_t frames = in.size() / FRAME_SIZE;
  p.out.resize(frames * FRAME_SIZE);
  for (std::size_t f = 0; f < frames; ++f) {
    const std::span<const float, FRAME_SIZE> frame(in.data() + f * FRAME_SIZE, FRAME_SIZE);
    p.speech_probability.push_back(
        state.process_frame(std::span<float, FRAME_SIZE>(p.out.data() + f * FRAME_SIZE, FRAME_SIZE), frame));
  }
  return p;
}

// The input high-pass as specified: f64 arithmetic with f32 memories.
Signal highpassed(const Signal& in) {
  Signal out(in.size());
  float m0 = 0.0f, m1 = 0.0f;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const double x = in[i];
    const double y = x + m0;
    // Uses the old m1, so it must come before the m1 update. For a first sample of 1, y is 1, m0
    // becomes 1.99599 - 2 = -0.00401 and m1 becomes 1 - 0.996 = 0.004.
    m0 = static_cast<float>(m1 + double(1.99599f) * y - 2.0 * x);
    m1 = static_cast<float>(x - double(0.996f) * y);
    out[i] = static_cast<float>(y);
  }
  return out;
}

Signal white_noise(std::size_t n, float rms, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  Signal out(n);
  // Uniform values in [-1, 1) have an RMS of 1/sqrt(3), which the factor cancels. The peak is then
  // 1.73 times the RMS: 18000 reaches about 31177, still within 16 bits.
  for (auto& v : out) v = dist(rng) * rms * std::sqrt(3.0f);
  return out;
}

TEST(DenoiseState, ZeroFramesAfterCreationAreSilent) {
  auto state = DenoiseState::create();
  const Processed p = process(*state, Signal(10 * FRAME_SIZE, 0.0f));
  for (const float v : p.out) ASSERT_EQ(v, 0.0f);
  for (const float v : p.speech_probability) EXPECT_EQ(v, 0.0f);
  // Silent frames skip the network, so the gains keep their initial zeros.
  for (const float g : state->last_gains()) EXPECT_EQ(g, 0.0f);
}

TEST(DenoiseState, SilentFramesPassTheHighPassedInputOneFrameLate) {
  // Quiet enough that every frame stays under the silence threshold.
  const Signal in = white_noise(20 * FRAME_SIZE, 0.05f, 9);
  auto state = DenoiseState::create();
  const Processed p = process(*state, in);
  for (const float v : p.speech_probability) ASSERT_EQ(v, 0.0f);
  const Signal expected = highpassed(in);
  // The first window holds 480 zeros from the empty buffer and then the first input frame. Its
  // first half is what comes out, so only transform rounding remains.
  for (std::size_t i = 0; i < FRAME_SIZE; ++i) EXPECT_NEAR(p.out[i], 0.0f, 1e-6f);
  // With no gains or pitch filter applied, the overlapping windows must rebuild the high-passed
  // signal.
  for (std::size_t i = FRAME_SIZE; i < p.out.size(); ++i) {
    ASSERT_NEAR(p.out[i], expected[i - FRAME_SIZE], 1e-5f) << "sample " << i;
  }
}

TEST(DenoiseState, LoudFramesClearAbove20kHzAndLimitHowFastGainsFall) {
  auto state = DenoiseState::create();
  const Signal in = white_noise(30 * FRAME_SIZE, 3000.0f, 10);
  std::array<float, FRAME_SIZE> out;
  BandValues previous{};
  for (std::size_t f = 0; f < 30; ++f) {
    const float probability = state->process_frame(out, std::span<const float, FRAME_SIZE>(in.data() + f * FRAME_SIZE, FRAME_SIZE));
    EXPECT_GE(probability, 0.0f);
    EXPECT_LE(probability, 1.0f);
    const auto& spectrum = state->features().spectrum;
    // Bins are 48000 / 960 = 50 Hz apart, so bin 400 is 20 kHz.
    for (std::size_t k = 400; k < kFreqSize; ++k) ASSERT_EQ(spectrum[k], std::complex<float>{}) << "bin " << k;
    const BandValues& gains = state->last_gains();
    for (std::size_t b = 0; b < kBandCount; ++b) {
      // Computes the floor with the same float product as the denoiser, so no tolerance is needed.
      // After a gain of 0.5 the next must be at least 0.3.
      ASSERT_GE(gains[b], 0.6f * previous[b]) << "frame " << f << " band " << b;
      ASSERT_LE(gains[b], 1.0f);
    }
    previous = gains;
  }
}

TEST(DenoiseState, FullScaleInputStaysFinite) {
  // A clipped square wave and full-scale noise push the pitch search's
  // energies and correlations to their largest values.
  Signal square(40 * FRAME_SIZE);
  // The sign flips every 150 samples, which gives a 300-sample period, or 160 Hz.
  for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 150) % 2 == 0 ? 32767.0f : -32768.0f;
  for (const Signal& in : {square, white_noise(40 * FRAME_SIZE, 18000.0f, 13)}) {
    auto state = DenoiseState::create();
    const Processed p = process(*state, in);
    for (const float v : p.out) ASSERT_TRUE(std::isfinite(v));
    // Written as two comparisons joined by "and", so a NaN fails too.
    for (const float v : p.speech_probability) ASSERT_TRUE(v >= 0.0f && v <= 1.0f);
  }
}

TEST(DenoiseState, ProcessingAllocatesNothing) {
  auto state = DenoiseState::create();
  const Signal in = white_noise(50 * FRAME_SIZE, 2000.0f, 12);
  Signal out(in.size());
  // The state and both signals are allocated before this baseline. The loop calls process_frame
  // directly because process() grows vectors of its own.
  const auto before = testing::realtime_allocation_count();
  {
    RealtimeScope rt;
    for (std::size_t f = 0; f < 50; ++f) {
      static_cast<void>(state->process_frame(std::span<float, FRAME_SIZE>(out.data() + f * FRAME_SIZE, FRAME_SIZE),
                                             std::span<const float, FRAME_SIZE>(in.data() + f * FRAME_SIZE, FRAME_SIZE)));
    }
  }
  EXPECT_EQ(testing::realtime_allocation_count(), before);
}

// Speech synthesised by espeak-ng and resampled to 48 kHz by sox, on the
// 16-bit scale, with one second of silence before it.
class SpokenSentence : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto dir = std::filesystem::temp_directory_path() / ("orvena-rnnoise-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto wav = dir / "speech.wav";
    const auto raw = dir / "speech.f32";
    // The && runs sox only if espeak-ng succeeded, so the status reports a failure of either
    // program.
    const std::string command =
        "espeak-ng -v en-us -s 150 -w '" + wav.string() +
        "' 'The quick brown fox jumps over the lazy dog. Please call Stella and ask her to bring these things.' && "
        "sox -q '" + wav.string() + "' -r 48000 -e floating-point -b 32 -t raw '" + raw.string() + "'";
    const int status = std::system(command.c_str());
    std::ifstream file(raw, std::ios::binary);
    Signal speech;
    // A sample of 1.0 becomes 16384, half of full scale, which leaves headroom for the added
    // noise.
    float v;
    while (file.read(reinterpret_cast<char*>(&v), sizeof v)) speech.push_back(v * 32768.0f * 0.5f);
    std::filesystem::remove_all(dir);
    if (status != 0 || speech.empty()) {
      // The error is stored rather than raised here, so that SetUp can fail each test with this
      // message.
      generation_error_ = new std::string("espeak-ng or sox failed (status " + std::to_string(status) + ")");
      return;
    }
    clean_ = new Signal(48000, 0.0f);
    clean_->insert(clean_->end(), speech.begin(), speech.end());
    clean_->resize(clean_->size() + 24000, 0.0f);
  }
  static void TearDownTestSuite() {
    delete clean_;
    delete generation_error_;
    clean_ = nullptr;
    generation_error_ = nullptr;
  }
  // The message is evaluated only when the assertion fails, so the pointer is not dereferenced
  // while null.
  void SetUp() override { ASSERT_EQ(generation_error_, nullptr) << *generation_error_; }

  static double energy(const float* x, std::size_t n) {
    double e = 0.0;
    for (std::size_t i = 0; i < n; ++i) e += double(x[i]) * x[i];
    return e;
  }

  // The clean speech plus white noise at `snr_db` over the speech's active part.
  static Signal noisy(double snr_db) {
    const Signal& clean = *clean_;
    // Divides by the speech frames' samples only; counting the silent padding would lower the
    // power and make the noise too weak. At 5 dB the noise power is this value divided by 3.16.
    const double speech_power = energy(clean.data(), clean.size()) / double(active_samples());
    const auto noise_rms = static_cast<float>(std::sqrt(speech_power / std::pow(10.0, snr_db / 10.0)));
    const Signal noise = white_noise(clean.size(), noise_rms, 21);
    Signal mix(clean.size());
    for (std::size_t i = 0; i < mix.size(); ++i) mix[i] = clean[i] + noise[i];
    return mix;
  }

  static std::size_t active_samples() {
    std::size_t n = 0;
    for (std::size_t f = 0; f < frame_count(); ++f) n += is_speech_frame(f) ? FRAME_SIZE : 0;
    return n;
  }
  static std::size_t frame_count() { return clean_->size() / FRAME_SIZE; }
  static double frame_energy(std::size_t f) { return energy(clean_->data() + f * FRAME_SIZE, FRAME_SIZE); }
  static double peak_frame_energy() {
    double peak = 0.0;
    for (std::size_t f = 0; f < frame_count(); ++f) peak = std::max(peak, frame_energy(f));
    return peak;
  }
  // Frames within 30 dB of the loudest one.
  static bool is_speech_frame(std::size_t f) { return frame_energy(f) > 1e-3 * peak_frame_energy(); }

  // Scale-invariant signal-to-distortion ratio of `estimate` against the clean
  // speech, over the samples both cover.
  static double si_sdr(const float* estimate, std::size_t n) {
    const float* reference = clean_->data();
    double dot = 0.0;
    for (std::size_t i = 0; i < n; ++i) dot += double(estimate[i]) * reference[i];
    // The least-squares gain that fits the reference to the estimate. Doubling the estimate
    // doubles alpha and multiplies both target and error by 4, so the ratio stays the same.
    const double alpha = dot / energy(reference, n);
    double target = 0.0, error = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double t = alpha * reference[i];
      target += t * t;
      error += (estimate[i] - t) * (estimate[i] - t);
    }
    return 10.0 * std::log10(target / error);
  }

  static inline Signal* clean_ = nullptr;
  static inline std::string* generation_error_ = nullptr;
};

TEST_F(SpokenSentence, NoisySpeechAt5dBGetsCleaner) {
  const Signal mix = noisy(5.0);
  auto state = DenoiseState::create();
  const Processed p = process(*state, mix);
  // The last input frame has not come out yet, so both ratios cover the clean samples before it.
  const std::size_t n = p.out.size() - FRAME_SIZE;
  const double before = si_sdr(mix.data(), n);
  const double after = si_sdr(p.out.data() + FRAME_SIZE, n);
  std::printf("SI-SDR at 5 dB white noise: %.2f dB in, %.2f dB out (%+.2f dB)\n", before, after, after - before);
  EXPECT_GT(after - before, 4.0);
}

TEST_F(SpokenSentence, VoiceActivityFollowsTheSpeech) {
  const Signal mix = noisy(5.0);
  auto state = DenoiseState::create();
  const Processed p = process(*state, mix);
  // The recurrent state needs a few hundred milliseconds to settle on the noise.
  constexpr std::size_t kSettle = 40;
  double speech_sum = 0.0, noise_sum = 0.0;
  std::size_t speech_frames = 0, noise_frames = 0;
  // Starting at frame 40 still leaves 60 noise-only frames of the leading second. Frames that are
  // neither within 30 dB of the peak nor exactly zero, such as faint word endings, count towards
  // neither mean.
  for (std::size_t f = kSettle; f < p.speech_probability.size(); ++f) {
    if (is_speech_frame(f)) {
      speech_sum += p.speech_probability[f];
      ++speech_frames;
    } else if (frame_energy(f) == 0.0) {
      noise_sum += p.speech_probability[f];
      ++noise_frames;
    }
  }
  // Guards the divisions below and keeps a mean from resting on a handful of frames.
  ASSERT_GT(speech_frames, 100u);
  ASSERT_GT(noise_frames, 50u);
  const double speech_mean = speech_sum / double(speech_frames);
  const double noise_mean = noise_sum / double(noise_frames);
  std::printf("Voice activity: %.3f mean on %zu speech frames, %.3f on %zu noise-only frames\n", speech_mean,
              speech_frames, noise_mean, noise_frames);
  EXPECT_GT(speech_mean, 0.6);
  EXPECT_LT(noise_mean, 0.3);
}

TEST_F(SpokenSentence, CleanSpeechComesOutOneFrameLate) {
  auto state = DenoiseState::create();
  const Processed p = process(*state, *clean_);
  const Signal& clean = *clean_;
  std::size_t best_lag = 0;
  double best = -1.0;
  // Finds the delay by cross-correlation over lags of 0 to 960 samples. Starting the inner sum at
  // the lag keeps the clean index from going below zero.
  for (std::size_t lag = 0; lag <= 2 * FRAME_SIZE; ++lag) {
    double c = 0.0;
    for (std::size_t i = lag; i < p.out.size(); ++i) c += double(p.out[i]) * clean[i - lag];
    if (c > best) {
      best = c;
      best_lag = lag;
    }
  }
  EXPECT_EQ(best_lag, FRAME_SIZE);
}

}  // namespace
}  // namespace orvena::rnnoise
