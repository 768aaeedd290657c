#include "rnnoise/pitch.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>

#include "rnnoise/kernels.h"

namespace orvena::rnnoise {
namespace {

using Scratch = PitchScratch;
constexpr std::size_t kHalfFrame = kPitchFrameSize / 2;         // 480, the analysed frame at 2x decimation
constexpr std::size_t kMinHalfPeriod = kPitchMinPeriod / 2;     // 30
constexpr std::size_t kMaxHalfPeriod = Scratch::kMaxHalfPeriod;  // 384

// The two lags with the highest normalised correlation c^2 / energy, compared
// by cross-multiplication so that no division is needed.
class BestTwoLags {
 public:
  void offer(float score_num, float score_den, std::size_t lag) {
    if (!(score_num * den_[1] > num_[1] * score_den)) return;
    if (score_num * den_[0] > num_[0] * score_den) {
      num_[1] = num_[0];
      den_[1] = den_[0];
      lag_[1] = lag_[0];
      num_[0] = score_num;
      den_[0] = score_den;
      lag_[0] = lag;
    } else {
      num_[1] = score_num;
      den_[1] = score_den;
      lag_[1] = lag;
    }
  }
  std::size_t best() const { return lag_[0]; }
  std::size_t second() const { return lag_[1]; }

 private:
  std::array<float, 2> num_{-1.0f, -1.0f};
  std::array<float, 2> den_{0.0f, 0.0f};
  std::array<std::size_t, 2> lag_{0, 1};
};

// Scans `correlation` for the two best lags against `past`, whose energy over
// `frame` samples slides along with the lag.
BestTwoLags best_two_lags(std::span<const float> correlation, const float* past, std::size_t frame) {
  BestTwoLags best;
  float energy = 1.0f + kernels::dot_product(past, past, frame);
  for (std::size_t t = 0; t < correlation.size(); ++t) {
    if (correlation[t] > 0.0f) best.offer(correlation[t] * correlation[t], energy, t);
    energy += past[t + frame] * past[t + frame] - past[t] * past[t];
    energy = std::max(energy, 1.0f);
  }
  return best;
}

// Halves the rate with a [1/4, 1/2, 1/4] low-pass.
void decimate(std::span<const float, kPitchBufferSize> in, std::span<float, Scratch::kDecimatedSize> out) {
  out[0] = (in[1] * 0.5f + in[0]) * 0.5f;
  for (std::size_t i = 1; i < out.size(); ++i) {
    out[i] = ((in[2 * i - 1] + in[2 * i + 1]) * 0.5f + in[2 * i]) * 0.5f;
  }
}

// Order-4 linear prediction by the Levinson recursion on the lag-windowed
// autocorrelation.
std::array<float, 4> linear_prediction(std::span<const float> x) {
  std::array<float, 5> ac;
  for (std::size_t k = 0; k < ac.size(); ++k) ac[k] = kernels::dot_product(x.data() + k, x.data(), x.size() - k);
  ac[0] *= 1.0001f;  // white-noise floor
  for (std::size_t k = 1; k < ac.size(); ++k) {
    const float lag = 0.008f * static_cast<float>(k);
    ac[k] -= ac[k] * lag * lag;
  }
  std::array<float, 4> lpc{};
  if (ac[0] == 0.0f) return lpc;
  float error = ac[0];
  for (std::size_t i = 0; i < lpc.size(); ++i) {
    float sum = 0.0f;
    for (std::size_t j = 0; j < i; ++j) sum += lpc[j] * ac[i - j];
    sum += ac[i + 1];
    const float reflection = -sum / error;
    lpc[i] = reflection;
    for (std::size_t j = 0; j < (i + 1) / 2; ++j) {
      const float low = lpc[j];
      const float high = lpc[i - 1 - j];
      lpc[j] = low + reflection * high;
      lpc[i - 1 - j] = high + reflection * low;
    }
    error -= reflection * reflection * error;
    if (error < 0.001f * ac[0]) break;
  }
  return lpc;
}

// Flattens the spectral envelope so that the correlation peaks come from the
// pitch, not the formants: the prediction error filter with bandwidth
// expansion, followed by a zero at 0.8 for a gentle high-pass.
void whiten(std::span<float> x) {
  auto lpc = linear_prediction(x);
  float expansion = 0.9f;
  for (float& c : lpc) {
    c *= expansion;
    expansion *= 0.9f;
  }
  constexpr float kZero = 0.8f;
  const std::array<float, 5> taps = {lpc[0] + kZero, lpc[1] + kZero * lpc[0], lpc[2] + kZero * lpc[1],
                                     lpc[3] + kZero * lpc[2], kZero * lpc[3]};
  // The filter reads the unfiltered past, so filter from a copy.
  std::array<float, taps.size() + Scratch::kDecimatedSize> original{};
  std::copy(x.begin(), x.end(), original.begin() + taps.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const float* past = original.data() + i + taps.size();  // past[0] is x[i] itself
    float out = past[0];
    for (std::size_t k = 0; k < taps.size(); ++k) out += taps[k] * past[-1 - static_cast<long>(k)];
    x[i] = out;
  }
}

// Sub-lag refinement: +1 or -1 when one neighbour of the peak
// is clearly closer to it than the other.
int peak_offset(float before, float peak, float after) {
  if (after - before > 0.7f * (peak - before)) return 1;
  if (before - after > 0.7f * (peak - after)) return -1;
  return 0;
}

// Period at 2x decimation from the coarse and fine searches.
std::size_t search_period(Scratch& s) {
  const auto& xd = s.decimated;
  for (std::size_t j = 0; j < s.frame4.size(); ++j) s.frame4[j] = xd[kMaxHalfPeriod + 2 * j];
  for (std::size_t j = 0; j < s.past4.size(); ++j) s.past4[j] = xd[2 * j];
  std::array<float, Scratch::kCoarseLags> coarse;
  kernels::cross_correlate(s.frame4.data(), s.frame4.size(), s.past4.data(), coarse.data(), coarse.size());
  const BestTwoLags coarse_best = best_two_lags(coarse, s.past4.data(), s.frame4.size());

  const auto near_coarse = [&](std::size_t t) {
    const auto distance = [&](std::size_t lag) {
      return std::abs(static_cast<long>(t) - 2 * static_cast<long>(lag));
    };
    return distance(coarse_best.best()) <= 2 || distance(coarse_best.second()) <= 2;
  };
  auto& fine = s.correlation;
  for (std::size_t t = 0; t < fine.size(); ++t) {
    fine[t] = near_coarse(t) ? std::max(-1.0f, kernels::dot_product(xd.data() + kMaxHalfPeriod, xd.data() + t, kHalfFrame))
                             : 0.0f;
  }
  const std::size_t best = best_two_lags(fine, xd.data(), kHalfFrame).best();

  const int offset = (best > 0 && best < fine.size() - 1) ? peak_offset(fine[best - 1], fine[best], fine[best + 1]) : 0;
  const auto doubled_lag = static_cast<long>(2 * best) - offset;
  const auto period = static_cast<std::size_t>((2 * static_cast<long>(kMaxHalfPeriod) - doubled_lag) / 2);
  return std::min(period, kMaxHalfPeriod - 1);
}

// The candidate may be a multiple of the true period: try its sub-multiples
// T0 / k, each checked together with a second multiple of it, and keep the
// shortest one that correlates well enough. Continuity with the previous
// frame's pitch lowers the bar.
PitchEstimate remove_doubling(Scratch& s, std::size_t period0, PitchEstimate last) {
  // Sub-multiple k is checked with k' T0 / k as well, k' from this table.
  static constexpr std::array<std::size_t, 16> kSecondCheck = {0, 0, 3, 2, 3, 2, 5, 2, 3, 2, 3, 2, 5, 2, 3, 2};
  const float* x = s.decimated.data() + kMaxHalfPeriod;  // x[-384] is the oldest sample
  const auto correlation = [&](std::size_t period) { return kernels::dot_product(x, x - period, kHalfFrame); };

  const float xx = kernels::dot_product(x, x, kHalfFrame);
  auto& yy = s.lagged_energy;
  yy[0] = xx;
  float running = xx;
  for (std::size_t i = 1; i <= kMaxHalfPeriod; ++i) {
    running = running + x[-static_cast<long>(i)] * x[-static_cast<long>(i)] -
              x[kHalfFrame - i] * x[kHalfFrame - i];
    yy[i] = std::max(0.0f, running);
  }

  const float xy0 = correlation(period0);
  const float gain0 = xy0 / std::sqrt(1.0f + xx * yy[period0]);
  std::size_t best_period = period0;
  float best_xy = xy0;
  float best_yy = yy[period0];
  float best_gain = gain0;
  const std::size_t last_half = last.period / 2;

  for (std::size_t k = 2; k <= 15; ++k) {
    const std::size_t period1 = (2 * period0 + k) / (2 * k);
    if (period1 < kMinHalfPeriod) break;
    std::size_t period1b;
    if (k == 2) {
      period1b = period1 + period0 > kMaxHalfPeriod ? period0 : period0 + period1;
    } else {
      period1b = (2 * kSecondCheck[k] * period0 + k) / (2 * k);
    }
    const float xy1 = 0.5f * (correlation(period1) + correlation(period1b));
    const float yy1 = 0.5f * (yy[period1] + yy[period1b]);
    const float gain1 = xy1 / std::sqrt(1.0f + xx * yy1);

    const std::size_t distance = period1 > last_half ? period1 - last_half : last_half - period1;
    float continuity = 0.0f;
    if (distance <= 1) {
      continuity = last.gain;
    } else if (distance <= 2 && 5 * k * k < period0) {
      continuity = 0.5f * last.gain;
    }
    // Short periods are easily confused with harmonics: ask for more.
    const float threshold = period1 < 3 * kMinHalfPeriod ? std::max(0.4f, 0.85f * gain0 - continuity)
                                                          : std::max(0.3f, 0.7f * gain0 - continuity);
    if (gain1 > threshold) {
      best_period = period1;
      best_xy = xy1;
      best_yy = yy1;
      best_gain = gain1;
    }
  }

  best_xy = std::max(0.0f, best_xy);
  float gain = best_yy <= best_xy ? 1.0f : best_xy / (best_yy + 1.0f);
  const int offset =
      peak_offset(correlation(best_period - 1), correlation(best_period), correlation(best_period + 1));
  gain = std::min(gain, best_gain);
  const long period = std::max(static_cast<long>(kPitchMinPeriod), 2 * static_cast<long>(best_period) + offset);
  return PitchEstimate{static_cast<std::size_t>(period), gain};
}

}  // namespace

void pitch_cross_correlation(std::span<const float> x, std::span<const float> y, std::span<float> out) noexcept {
  assert(y.size() + 1 >= x.size() + out.size());
  kernels::cross_correlate(x.data(), x.size(), y.data(), out.data(), out.size());
}

PitchEstimate search_pitch(std::span<const float, kPitchBufferSize> pitch_buffer, PitchEstimate last,
                           PitchScratch& scratch) noexcept {
  decimate(pitch_buffer, scratch.decimated);
  whiten(scratch.decimated);
  const std::size_t period0 = search_period(scratch);
  return remove_doubling(scratch, period0, last);
}

}  // namespace orvena::rnnoise
