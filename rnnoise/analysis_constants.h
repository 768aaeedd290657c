// Sizes of the denoiser's frame analysis: 10 ms frames at 48 kHz analysed in
// 20 ms windows, 22 perceptual bands, pitch periods from 60 to 768 samples.
#pragma once

#include <array>
#include <complex>
#include <cstddef>

namespace orvena::rnnoise {

inline constexpr std::size_t FRAME_SIZE = 480;
inline constexpr std::size_t kWindowSize = 2 * FRAME_SIZE;
inline constexpr std::size_t kFreqSize = FRAME_SIZE + 1;
inline constexpr std::size_t kBandCount = 22;
inline constexpr std::size_t kPitchMinPeriod = 60;
inline constexpr std::size_t kPitchMaxPeriod = 768;
inline constexpr std::size_t kPitchFrameSize = 960;
inline constexpr std::size_t kPitchBufferSize = kPitchMaxPeriod + kPitchFrameSize;  // 1728
inline constexpr std::size_t kFeatureCount = 42;
inline constexpr std::size_t kCepstralMemory = 8;
inline constexpr std::size_t kDeltaCoefficients = 6;

using Spectrum = std::array<std::complex<float>, kFreqSize>;
using BandValues = std::array<float, kBandCount>;

}  // namespace orvena::rnnoise
