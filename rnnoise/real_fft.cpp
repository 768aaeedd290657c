#include "rnnoise/real_fft.h"

#include <cmath>
#include <complex>
#include <numbers>

namespace orvena::rnnoise {

namespace {

constexpr std::size_t kPoints = FRAME_SIZE;  // 480 complex points
constexpr std::size_t kRows = 15;            // n = 32·n1 + n2, k = k1 + 15·k2
constexpr std::size_t kCols = 32;
constexpr std::size_t kLanes = 16;           // the 15 rows of the second step, padded to a vector

}  // namespace

struct RealFft::Tables {
  // 15-point step, by conjugate pairs: cos and sin of 2π·n1·k1/15, k1, n1 in 1..7.
  alignas(64) float cos15[8][8];
  alignas(64) float sin15[8][8];
  // Twiddles e^(−2πi·n2·k1/480), [k1][n2].
  alignas(64) float twiddle_re[kRows][kCols];
  alignas(64) float twiddle_im[kRows][kCols];
  // 32-point step: e^(−2πi·j/32), and the bit-reversed order of n2.
  float w32_re[kCols / 2];
  float w32_im[kCols / 2];
  std::uint8_t bit_reversed[kCols];
  // Split of the real transform: e^(−2πi·k/960), k ≤ 480.
  alignas(64) float split_re[kPoints + 1];
  alignas(64) float split_im[kPoints + 1];
};

struct RealFft::Work {
  alignas(64) float re[kPoints];
  alignas(64) float im[kPoints];
  alignas(64) float sum_re[8][kCols];  // z[n1] + z[15 − n1]
  alignas(64) float sum_im[8][kCols];
  alignas(64) float diff_re[8][kCols];  // z[n1] − z[15 − n1]
  alignas(64) float diff_im[8][kCols];
  alignas(64) float rows_re[kCols][kLanes];  // after the first step, [n2 bit-reversed][k1]
  alignas(64) float rows_im[kCols][kLanes];
  alignas(64) float bins_re[kPoints + 1];  // the inverse's input, deinterleaved
  alignas(64) float bins_im[kPoints + 1];
};

namespace {

// One radix-2 step on a pair of rows: (u, v) ← (u + w·v, u − w·v).
[[gnu::always_inline]] inline void butterflies(float* __restrict ur, float* __restrict ui, float* __restrict vr,
                                               float* __restrict vi, float wr, float wi) noexcept {
  for (std::size_t l = 0; l < kLanes; ++l) {
    const float xr = vr[l] * wr - vi[l] * wi;
    const float xi = vr[l] * wi + vi[l] * wr;
    vr[l] = ur[l] - xr;
    vi[l] = ui[l] - xi;
    ur[l] += xr;
    ui[l] += xi;
  }
}

// The 480-point forward complex transform of work.re/im, in place. Written as
// loops over whole rows so that each target below vectorises it.
[[gnu::always_inline]] inline void transform480(const RealFft::Tables& __restrict t,
                                                RealFft::Work& __restrict w) noexcept {
  // First step: 15-point transforms down the columns. With C = Σ z·cos and
  // S = Σ z·sin over the pairs (n1, 15 − n1), bin k1 is C − iS and bin
  // 15 − k1 is C + iS.
  for (std::size_t n1 = 1; n1 <= 7; ++n1) {
    const float* ar = w.re + n1 * kCols;
    const float* ai = w.im + n1 * kCols;
    const float* br = w.re + (kRows - n1) * kCols;
    const float* bi = w.im + (kRows - n1) * kCols;
    for (std::size_t c = 0; c < kCols; ++c) {
      w.sum_re[n1][c] = ar[c] + br[c];
      w.sum_im[n1][c] = ai[c] + bi[c];
      w.diff_re[n1][c] = ar[c] - br[c];
      w.diff_im[n1][c] = ai[c] - bi[c];
    }
  }
  alignas(64) float out_re[kRows][kCols];
  alignas(64) float out_im[kRows][kCols];
  for (std::size_t c = 0; c < kCols; ++c) {
    float r = w.re[c], i = w.im[c];
    for (std::size_t n1 = 1; n1 <= 7; ++n1) {
      r += w.sum_re[n1][c];
      i += w.sum_im[n1][c];
    }
    out_re[0][c] = r;
    out_im[0][c] = i;
  }
  for (std::size_t k1 = 1; k1 <= 7; ++k1) {
    alignas(64) float cr[kCols], ci[kCols], sr[kCols], si[kCols];
    for (std::size_t c = 0; c < kCols; ++c) {
      cr[c] = w.re[c];
      ci[c] = w.im[c];
      sr[c] = 0.0f;
      si[c] = 0.0f;
    }
    for (std::size_t n1 = 1; n1 <= 7; ++n1) {
      const float cs = t.cos15[k1][n1], sn = t.sin15[k1][n1];
      for (std::size_t c = 0; c < kCols; ++c) {
        cr[c] += cs * w.sum_re[n1][c];
        ci[c] += cs * w.sum_im[n1][c];
        sr[c] += sn * w.diff_re[n1][c];
        si[c] += sn * w.diff_im[n1][c];
      }
    }
    for (std::size_t c = 0; c < kCols; ++c) {
      out_re[k1][c] = cr[c] + si[c];
      out_im[k1][c] = ci[c] - sr[c];
      out_re[kRows - k1][c] = cr[c] - si[c];
      out_im[kRows - k1][c] = ci[c] + sr[c];
    }
  }
  // Twiddles, then into rows of the second step, n2 in bit-reversed order.
  for (std::size_t k1 = 0; k1 < kRows; ++k1) {
    for (std::size_t c = 0; c < kCols; ++c) {
      const float r = out_re[k1][c], i = out_im[k1][c];
      const float tr = t.twiddle_re[k1][c], ti = t.twiddle_im[k1][c];
      out_re[k1][c] = r * tr - i * ti;
      out_im[k1][c] = r * ti + i * tr;
    }
  }
  for (std::size_t c = 0; c < kCols; ++c) {
    float* dr = w.rows_re[t.bit_reversed[c]];
    float* di = w.rows_im[t.bit_reversed[c]];
    for (std::size_t k1 = 0; k1 < kRows; ++k1) {
      dr[k1] = out_re[k1][c];
      di[k1] = out_im[k1][c];
    }
    dr[kRows] = 0.0f;
    di[kRows] = 0.0f;
  }
  // Second step: 32-point radix-2 transforms, every element a vector of the 15 rows.
  for (std::size_t size = 2; size <= kCols; size *= 2) {
    const std::size_t half = size / 2, step = kCols / size;
    for (std::size_t start = 0; start < kCols; start += size) {
      for (std::size_t j = 0; j < half; ++j) {
        butterflies(w.rows_re[start + j], w.rows_im[start + j], w.rows_re[start + j + half],
                    w.rows_im[start + j + half], t.w32_re[j * step], t.w32_im[j * step]);
      }
    }
  }
  for (std::size_t k2 = 0; k2 < kCols; ++k2) {
    for (std::size_t k1 = 0; k1 < kRows; ++k1) {
      w.re[k1 + kRows * k2] = w.rows_re[k2][k1];
      w.im[k1 + kRows * k2] = w.rows_im[k2][k1];
    }
  }
}

std::unique_ptr<const RealFft::Tables> make_tables() {
  auto t = std::make_unique<RealFft::Tables>();
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  for (std::size_t k = 0; k < 8; ++k) {
    for (std::size_t n = 0; n < 8; ++n) {
      t->cos15[k][n] = static_cast<float>(std::cos(kTwoPi * static_cast<double>(n * k) / 15.0));
      t->sin15[k][n] = static_cast<float>(std::sin(kTwoPi * static_cast<double>(n * k) / 15.0));
    }
  }
  for (std::size_t k1 = 0; k1 < kRows; ++k1) {
    for (std::size_t c = 0; c < kCols; ++c) {
      const double a = -kTwoPi * static_cast<double>(k1 * c) / static_cast<double>(kPoints);
      t->twiddle_re[k1][c] = static_cast<float>(std::cos(a));
      t->twiddle_im[k1][c] = static_cast<float>(std::sin(a));
    }
  }
  for (std::size_t j = 0; j < kCols / 2; ++j) {
    const double a = -kTwoPi * static_cast<double>(j) / static_cast<double>(kCols);
    t->w32_re[j] = static_cast<float>(std::cos(a));
    t->w32_im[j] = static_cast<float>(std::sin(a));
  }
  for (std::size_t c = 0; c < kCols; ++c) {
    std::size_t r = 0;
    for (std::size_t b = 0; b < 5; ++b) r |= ((c >> b) & 1u) << (4 - b);
    t->bit_reversed[c] = static_cast<std::uint8_t>(r);
  }
  for (std::size_t k = 0; k <= kPoints; ++k) {
    const double a = -kTwoPi * static_cast<double>(k) / static_cast<double>(kWindowSize);
    t->split_re[k] = static_cast<float>(std::cos(a));
    t->split_im[k] = static_cast<float>(std::sin(a));
  }
  return t;
}

}  // namespace

namespace {

[[gnu::always_inline]] inline void split_forward(RealFft::Work& __restrict w, const float* __restrict in) noexcept {
  for (std::size_t n = 0; n < kPoints; ++n) {
    w.re[n] = in[2 * n];
    w.im[n] = in[2 * n + 1];
  }
}

// Z = E + iO with E, O the transforms of the even and odd samples:
// E = (Z[k] + Z*[480 − k]) / 2, O = (Z[k] − Z*[480 − k]) / 2i, X = E + W^k·O.
[[gnu::always_inline]] inline void join_forward(const RealFft::Tables& __restrict t, const RealFft::Work& __restrict w,
                                                float* __restrict out) noexcept {
  out[0] = w.re[0] + w.im[0];
  out[1] = 0.0f;
  out[2 * kPoints] = w.re[0] - w.im[0];
  out[2 * kPoints + 1] = 0.0f;
  for (std::size_t k = 1; k < kPoints; ++k) {
    const std::size_t b = kPoints - k;
    const float er = 0.5f * (w.re[k] + w.re[b]), ei = 0.5f * (w.im[k] - w.im[b]);
    const float or_ = 0.5f * (w.im[k] + w.im[b]), oi = -0.5f * (w.re[k] - w.re[b]);
    const float wr = t.split_re[k], wi = t.split_im[k];
    out[2 * k] = er + (wr * or_ - wi * oi);
    out[2 * k + 1] = ei + (wr * oi + wi * or_);
  }
}

// Back to the even/odd form, doubled: A = X[k] + X*[480 − k] = 2E and
// B = (X[k] − X*[480 − k]) / W^k = 2O; the inverse is conj(forward(conj(A + iB))).
// The imaginary parts of bins 0 and 480 are left out.
[[gnu::always_inline]] inline void split_inverse(const RealFft::Tables& __restrict t, RealFft::Work& __restrict w,
                                                 const float* __restrict in) noexcept {
  for (std::size_t k = 0; k <= kPoints; ++k) {
    w.bins_re[k] = in[2 * k];
    w.bins_im[k] = in[2 * k + 1];
  }
  w.re[0] = w.bins_re[0] + w.bins_re[kPoints];
  w.im[0] = -(w.bins_re[0] - w.bins_re[kPoints]);
  for (std::size_t k = 1; k < kPoints; ++k) {
    const std::size_t b = kPoints - k;
    const float xr = w.bins_re[k], xi = w.bins_im[k], yr = w.bins_re[b], yi = w.bins_im[b];
    const float ar = xr + yr, ai = xi - yi;
    const float dr = xr - yr, di = xi + yi;
    const float wr = t.split_re[k], wi = -t.split_im[k];  // 1 / W^k
    const float br = dr * wr - di * wi, bi = dr * wi + di * wr;
    w.re[k] = ar - bi;
    w.im[k] = -(ai + br);
  }
}

[[gnu::always_inline]] inline void join_inverse(const RealFft::Work& __restrict w, float* __restrict out) noexcept {
  for (std::size_t n = 0; n < kPoints; ++n) {
    out[2 * n] = w.re[n];
    out[2 * n + 1] = -w.im[n];
  }
}

}  // namespace

// Each direction whole, once per instruction set.
#define ORVENA_REAL_FFT_VERSIONS(suffix, target)                                                                     \
  target void forward_##suffix(const RealFft::Tables& t, RealFft::Work& w, const float* in, float* out) noexcept {  \
    split_forward(w, in);                                                                                             \
    transform480(t, w);                                                                                               \
    join_forward(t, w, out);                                                                                          \
  }                                                                                                                   \
  target void inverse_##suffix(const RealFft::Tables& t, RealFft::Work& w, const float* in, float* out) noexcept {  \
    split_inverse(t, w, in);                                                                                          \
    transform480(t, w);                                                                                               \
    join_inverse(w, out);                                                                                             \
  }

namespace {
ORVENA_REAL_FFT_VERSIONS(avx512, [[gnu::target("avx512f,avx512dq,avx512vl,avx512bw,avx2,fma")]])
ORVENA_REAL_FFT_VERSIONS(avx2, [[gnu::target("avx2,fma")]])
ORVENA_REAL_FFT_VERSIONS(portable, )
}  // namespace
#undef ORVENA_REAL_FFT_VERSIONS

RealFft::RealFft() : tables_(make_tables()), work_(std::make_unique<Work>()) {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512bw")) {
    forward_ = forward_avx512;
    inverse_ = inverse_avx512;
  } else if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    forward_ = forward_avx2;
    inverse_ = inverse_avx2;
  } else {
    forward_ = forward_portable;
    inverse_ = inverse_portable;
  }
}

RealFft::~RealFft() = default;

void RealFft::forward(std::span<const float, kWindowSize> in, Spectrum& out) noexcept {
  // std::complex<float> is laid out as float[2].
  forward_(*tables_, *work_, in.data(), reinterpret_cast<float*>(out.data()));
}

void RealFft::inverse(const Spectrum& in, std::span<float, kWindowSize> out) noexcept {
  inverse_(*tables_, *work_, reinterpret_cast<const float*>(in.data()), out.data());
}

void real_dft_reference(std::span<const float, kWindowSize> in, Spectrum& out) {
  for (std::size_t k = 0; k < kFreqSize; ++k) {
    std::complex<double> sum;
    for (std::size_t n = 0; n < kWindowSize; ++n) {
      sum += static_cast<double>(in[n]) *
             std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k * n % kWindowSize) / kWindowSize);
    }
    out[k] = std::complex<float>(sum);
  }
}

void inverse_real_dft_reference(const Spectrum& in, std::span<float, kWindowSize> out) {
  for (std::size_t n = 0; n < kWindowSize; ++n) {
    double sum = in[0].real() + in[kPoints].real() * ((n % 2) ? -1.0 : 1.0);
    for (std::size_t k = 1; k < kPoints; ++k) {
      const std::complex<double> x(in[k]);
      sum += 2.0 * (x * std::polar(1.0, 2.0 * std::numbers::pi * static_cast<double>(k * n % kWindowSize) / kWindowSize))
                       .real();
    }
    out[n] = static_cast<float>(sum);
  }
}

}  // namespace orvena::rnnoise
