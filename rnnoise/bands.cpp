/*
 * Sums spectra into overlapping triangular bands, spreads band values back over the bins, and
 * transforms band values with a DCT. All three read tables that shared_tables builds once.
 * band_correlation and interpolate_band_gains use the same bin_fraction weights, so a bin is split
 * between two bands in the same proportion in both directions.
 */
#include "rnnoise/bands.h"

#include <cmath>
#include <numbers>

namespace orvena::rnnoise {
namespace {

// Band 13 has edge 20 and the next one 24, so it starts at bin 80 and is 16 bins wide. The width
// reads the following edge, so it must not be asked for the last band.
std::size_t band_start(std::size_t band) { return 4 * kBandEdges[band]; }
std::size_t band_width(std::size_t band) { return 4 * (kBandEdges[band + 1] - kBandEdges[band]); }

SharedTables init_shared_tables() {
  SharedTables tables{};
  for (std::size_t i = 0; i < FRAME_SIZE; ++i) {
    // The squares of s at i and at 479 - i are sin^2 and cos^2 of one angle and add up to 1. The
    // outer sine therefore gives a matching sine and cosine pair, which makes the squares of w[i]
    // and w[i + 480] add up to 1.
    const double s = std::sin(0.5 * std::numbers::pi * (static_cast<double>(i) + 0.5) / FRAME_SIZE);
    const auto w = static_cast<float>(std::sin(0.5 * std::numbers::pi * s * s));
    tables.window[i] = w;
    tables.window[kWindowSize - 1 - i] = w;
  }
  for (std::size_t n = 0; n < kBandCount; ++n) {
    for (std::size_t k = 0; k < kBandCount; ++k) {
      double value = std::cos((static_cast<double>(n) + 0.5) * static_cast<double>(k) * std::numbers::pi / kBandCount);
      // The constant column has twice the energy of the others; this factor evens them out, so
      // that the single scale in band_dct gives every column unit length.
      if (k == 0) value *= std::sqrt(0.5);
      tables.dct[n * kBandCount + k] = static_cast<float>(value);
    }
  }
  double energy = 0.0;
  for (const float w : tables.window) energy += static_cast<double>(w) * w;
  tables.window_norm = static_cast<float>(1.0 / energy);
  for (std::size_t b = 0; b + 1 < kBandCount; ++b) {
    const std::size_t width = band_width(b);
    // Band 9 covers bins 40 to 47, for example, so bin 42 gets 2 / 8 = 0.25: a quarter of it goes
    // to band 10 and the rest to band 9.
    for (std::size_t m = 0; m < width; ++m) {
      tables.bin_fraction[band_start(b) + m] = static_cast<float>(m) / static_cast<float>(width);
    }
  }
  return tables;
}

}  // namespace

const SharedTables& shared_tables() {
  static const SharedTables tables = init_shared_tables();
  return tables;
}

// Passing the same spectrum twice gives the energy of each band.
BandValues band_correlation(const Spectrum& a, const Spectrum& b) noexcept {
  const auto& fraction = shared_tables().bin_fraction;
  BandValues out;
  // Each bin adds to its band and the next; the next band's share is carried
  // along so that every band still sums its bins in order.
  float carried = 0.0f;
  for (std::size_t band = 0; band + 1 < kBandCount; ++band) {
    float own = carried;
    float next = 0.0f;
    for (std::size_t k = band_start(band); k < band_start(band + 1); ++k) {
      const float t = a[k].real() * b[k].real() + a[k].imag() * b[k].imag();
      own += (1.0f - fraction[k]) * t;
      next += fraction[k] * t;
    }
    out[band] = own;
    carried = next;
  }
  // The last band has no bins of its own in the loop; it gets only what the band before it passed
  // on.
  out[kBandCount - 1] = carried;
  // The outer bands have only half a triangle each.
  out[0] *= 2.0f;
  out[kBandCount - 1] *= 2.0f;
  return out;
}

void interpolate_band_gains(const BandValues& bands, std::span<float, kFreqSize> bins) noexcept {
  const auto& fraction = shared_tables().bin_fraction;
  for (std::size_t band = 0; band + 1 < kBandCount; ++band) {
    for (std::size_t k = band_start(band); k < band_start(band + 1); ++k) {
      bins[k] = (1.0f - fraction[k]) * bands[band] + fraction[k] * bands[band + 1];
    }
  }
  // Together with the loop above this writes each of the 481 bins, so the caller need not clear
  // them first.
  for (std::size_t k = band_start(kBandCount - 1); k < kFreqSize; ++k) bins[k] = 0.0f;
}

BandValues band_dct(const BandValues& in) noexcept {
  // sqrt(2 / 22), applied in double and rounded once.
  constexpr double kScale = 0.30151134457776363;
  const auto& dct = shared_tables().dct;
  BandValues out;
  for (std::size_t k = 0; k < kBandCount; ++k) {
    float sum = 0.0f;
    // The input index selects the row and the output index the column; swapping them would apply
    // the inverse transform instead.
    for (std::size_t n = 0; n < kBandCount; ++n) sum += in[n] * dct[n * kBandCount + k];
    out[k] = static_cast<float>(sum * kScale);
  }
  return out;
}

}  // namespace orvena::rnnoise
