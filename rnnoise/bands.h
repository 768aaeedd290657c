// The 22 perceptual bands of the frame analysis and the per-process tables
// the analysis reads (window, DCT, window norm).
//
// Bands are triangular: band b peaks at bin 4 edge[b] and falls to zero at its
// neighbours' peaks, so each bin is shared between two adjacent bands. Bins
// 400 to 480 (above 20 kHz) belong to no band.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "rnnoise/analysis_constants.h"

namespace orvena::rnnoise {

// Band edges in units of 4 bins.
inline constexpr std::array<std::size_t, kBandCount> kBandEdges = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12,
                                                                   14, 16, 20, 24, 28, 34, 40, 48, 60, 78, 100};

struct SharedTables {
  std::array<float, kWindowSize> window;          // power-complementary: w[i]^2 + w[i + 480]^2 = 1
  std::array<float, kBandCount * kBandCount> dct;  // entry (n, k) at n * 22 + k
  float window_norm;                               // 1 / sum of w^2
  // For each bin below 400: its position m / n between the peak of the band
  // it starts from and the next band's peak.
  std::array<float, 4 * kBandEdges.back()> bin_fraction;
};

// Built on first use behind a one-time initialiser; read-only afterwards, so
// any number of denoisers on any threads may share it.
const SharedTables& shared_tables();

// Sum over each band of Re(A) Re(B) + Im(A) Im(B), weighted by the triangles.
BandValues band_correlation(const Spectrum& a, const Spectrum& b) noexcept;

// Spreads band values over the 481 bins by the same triangles (linear
// interpolation between band peaks); bins 400 to 480 get 0.
void interpolate_band_gains(const BandValues& bands, std::span<float, kFreqSize> bins) noexcept;

// Orthonormal DCT-II of 22 band values.
BandValues band_dct(const BandValues& in) noexcept;

}  // namespace orvena::rnnoise
