#include "rnnoise/bands.h"

#include <cmath>
#include <numbers>

namespace orvena::rnnoise {
namespace {

SharedTables init_shared_tables() {
  SharedTables tables{};
  for (std::size_t i = 0; i < FRAME_SIZE; ++i) {
    const double s = std::sin(0.5 * std::numbers::pi * (static_cast<double>(i) + 0.5) / FRAME_SIZE);
    const auto w = static_cast<float>(std::sin(0.5 * std::numbers::pi * s * s));
    tables.window[i] = w;
    tables.window[kWindowSize - 1 - i] = w;
  }
  for (std::size_t n = 0; n < kBandCount; ++n) {
    for (std::size_t k = 0; k < kBandCount; ++k) {
      double value = std::cos((static_cast<double>(n) + 0.5) * static_cast<double>(k) * std::numbers::pi / kBandCount);
      if (k == 0) value *= std::sqrt(0.5);
      tables.dct[n * kBandCount + k] = static_cast<float>(value);
    }
  }
  double energy = 0.0;
  for (const float w : tables.window) energy += static_cast<double>(w) * w;
  tables.window_norm = static_cast<float>(1.0 / energy);
  return tables;
}

// Visits every bin of bands 0..20 with its band, its index and its position
// m / n between the band's peak and the next one.
template <class Visit>
void for_each_band_bin(Visit&& visit) {
  for (std::size_t b = 0; b + 1 < kBandCount; ++b) {
    const std::size_t start = 4 * kBandEdges[b];
    const std::size_t width = 4 * (kBandEdges[b + 1] - kBandEdges[b]);
    for (std::size_t m = 0; m < width; ++m) {
      visit(b, start + m, static_cast<float>(m) / static_cast<float>(width));
    }
  }
}

}  // namespace

const SharedTables& shared_tables() {
  static const SharedTables tables = init_shared_tables();
  return tables;
}

BandValues band_correlation(const Spectrum& a, const Spectrum& b) noexcept {
  BandValues out{};
  for_each_band_bin([&](std::size_t band, std::size_t k, float frac) {
    const float t = a[k].real() * b[k].real() + a[k].imag() * b[k].imag();
    out[band] += (1.0f - frac) * t;
    out[band + 1] += frac * t;
  });
  // The outer bands have only half a triangle each.
  out[0] *= 2.0f;
  out[kBandCount - 1] *= 2.0f;
  return out;
}

void interpolate_band_gains(const BandValues& bands, std::span<float, kFreqSize> bins) noexcept {
  for_each_band_bin([&](std::size_t band, std::size_t k, float frac) {
    bins[k] = (1.0f - frac) * bands[band] + frac * bands[band + 1];
  });
  for (std::size_t k = 4 * kBandEdges[kBandCount - 1]; k < kFreqSize; ++k) bins[k] = 0.0f;
}

BandValues band_dct(const BandValues& in) noexcept {
  // sqrt(2 / 22), applied in double and rounded once.
  constexpr double kScale = 0.30151134457776363;
  const auto& dct = shared_tables().dct;
  BandValues out;
  for (std::size_t k = 0; k < kBandCount; ++k) {
    float sum = 0.0f;
    for (std::size_t n = 0; n < kBandCount; ++n) sum += in[n] * dct[n * kBandCount + k];
    out[k] = static_cast<float>(sum * kScale);
  }
  return out;
}

}  // namespace orvena::rnnoise
