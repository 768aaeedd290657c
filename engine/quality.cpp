/*
 * Accumulates per-frame counters and power sums while recording and turns them into percentiles,
 * ratios and signal-to-noise figures on request. Input power passes a delay line to meet its
 * output, then both enter a sliding five-frame window that decides whether they count as speech,
 * noise or neither. Recorder and reader share the atomics in QualityStats; while reset_requested
 * is set, the summary stays empty.
 */
#include "engine/quality.h"

#include <algorithm>
#include <cmath>

namespace orvena::engine {
namespace {

constexpr auto relaxed = std::memory_order_relaxed;

// Single writer: load, add, store is enough.
void add(std::atomic<double>& cell, double value) { cell.store(cell.load(relaxed) + value, relaxed); }
void add(std::atomic<std::uint64_t>& cell, std::uint64_t value) { cell.store(cell.load(relaxed) + value, relaxed); }

}  // namespace

// 312 is the limiter's 72-sample look-ahead plus half a frame, 240, for rounding: a latency of 960
// gives 1272 / 480 = 2 frames. The cap of 8 is the size of delay_line_.
QualityTracker::QualityTracker(std::shared_ptr<QualityStats> stats, std::uint32_t denoiser_latency_samples)
    : stats_(std::move(stats)), delay_(std::min<std::uint32_t>((denoiser_latency_samples + 312) / 480, 8)) {}

// Resetting positions and fill counts is enough: record() uses no stored entry until the line and
// the window have filled again, so frames from before and after a gap never mix.
void QualityTracker::restart() noexcept {
  delay_position_ = delay_fill_ = 0;
  window_position_ = window_fill_ = 0;
}

void QualityTracker::clear_stats() noexcept {
  QualityStats& s = *stats_;
  for (auto* cell : {&s.frames, &s.clipped_frames, &s.process_us_total, &s.active_frames, &s.speech_frames,
                     &s.speech_windows, &s.noise_windows}) {
    cell->store(0, relaxed);
  }
  for (auto* cell : {&s.speech_in_power, &s.noise_in_power, &s.speech_out_power, &s.noise_out_power}) {
    cell->store(0, relaxed);
  }
  for (auto& bin : s.noise_histogram) bin.store(0, relaxed);
}

void QualityTracker::record(const QualitySample& sample) noexcept {
  QualityStats& s = *stats_;
  if (s.reset_requested.load(std::memory_order_acquire)) {
    clear_stats();
    restart();
    // Cleared last, with release, so a reader that sees false here also sees the counters zeroed
    // or newer.
    s.reset_requested.store(false, std::memory_order_release);
  }

  add(s.frames, 1);
  add(s.process_us_total, sample.process_us);
  if (sample.clipped) add(s.clipped_frames, 1);

  if (sample.noise_floor_db && std::isfinite(*sample.noise_floor_db)) {
    // A floor of -68 dB lands in bin 32; floors beyond the range go to the end bins.
    const float bin = std::clamp(std::round(*sample.noise_floor_db + 100.0f), 0.0f, 100.0f);
    auto& cell = s.noise_histogram[static_cast<size_t>(bin)];
    cell.store(cell.load(relaxed) + 1, relaxed);
  }

  if (!sample.speech) {
    restart();
    return;
  }
  add(s.active_frames, 1);
  if (*sample.speech) add(s.speech_frames, 1);

  float input_power = sample.input_rms * sample.input_rms;
  const float output_power = sample.output_rms * sample.output_rms;

  if (delay_ > 0) {
    // The slot about to be overwritten holds the input power from delay_ frames ago.
    const float delayed = delay_line_[delay_position_];
    delay_line_[delay_position_] = input_power;
    delay_position_ = (delay_position_ + 1) % delay_;
    if (delay_fill_ < delay_) {
      ++delay_fill_;
      return;
    }
    input_power = delayed;
  }

  window_[window_position_] = {input_power, output_power, *sample.speech};
  window_position_ = (window_position_ + 1) % 5;
  if (window_fill_ < 5) {
    ++window_fill_;
    if (window_fill_ < 5) return;
  }

  // The newest entry sits just before window_position_; the centre is the third newest.
  const WindowEntry& centre = window_[(window_position_ + 5 - 3) % 5];
  // A window with a quiet centre but speech in another entry counts as neither, which keeps the
  // edges of speech out of the noise average.
  if (centre.speech) {
    add(s.speech_windows, 1);
    add(s.speech_in_power, centre.input_power);
    add(s.speech_out_power, centre.output_power);
  } else if (std::none_of(window_.begin(), window_.end(), [](const WindowEntry& e) { return e.speech; })) {
    add(s.noise_windows, 1);
    add(s.noise_in_power, centre.input_power);
    add(s.noise_out_power, centre.output_power);
  }
}

CallQuality CallQuality::summary(const QualityStats& s) {
  CallQuality q;
  if (s.reset_requested.load(std::memory_order_acquire)) return q;

  std::array<std::uint32_t, 101> bins;
  std::uint64_t total = 0;
  for (size_t b = 0; b < bins.size(); ++b) {
    bins[b] = s.noise_histogram[b].load(relaxed);
    total += bins[b];
  }
  if (total >= 100) {
    auto percentile = [&](double p) {
      // Nearest rank: the median of 201 frames is the 101st, counted up from the quietest bin.
      const auto target = std::clamp<std::uint64_t>(static_cast<std::uint64_t>(std::ceil(p * total)), 1, total);
      std::uint64_t running = 0;
      for (size_t b = 0; b < bins.size(); ++b) {
        running += bins[b];
        if (running >= target) return static_cast<float>(b) - 100.0f;
      }
      return 0.0f;
    };
    q.noise_p50_db = percentile(0.5);
    q.noise_p95_db = percentile(0.95);
  }

  const std::uint64_t speech_windows = s.speech_windows.load(relaxed);
  const std::uint64_t noise_windows = s.noise_windows.load(relaxed);
  if (speech_windows >= 100 && noise_windows >= 100) {
    auto snr = [&](double speech_sum, double noise_sum) {
      const double noise = std::max(noise_sum / static_cast<double>(noise_windows), 1e-9);
      // Speech windows hold noise too, so its mean is subtracted: 0.0101 against 0.0001 leaves
      // 0.01, a ratio of 100 or 20 dB. The lower bounds keep the division and the logarithm
      // finite.
      const double speech = std::max(speech_sum / static_cast<double>(speech_windows) - noise, 1e-12);
      return std::clamp(static_cast<float>(10.0 * std::log10(speech / noise)), -20.0f, 80.0f);
    };
    q.snr_in_db = snr(s.speech_in_power.load(relaxed), s.noise_in_power.load(relaxed));
    q.snr_out_db = snr(s.speech_out_power.load(relaxed), s.noise_out_power.load(relaxed));
  }

  const std::uint64_t active = s.active_frames.load(relaxed);
  if (active >= 100) {
    // Recording may go on between the loads, so the ratio is capped at 1.
    q.speech_ratio = std::min(static_cast<float>(s.speech_frames.load(relaxed)) / static_cast<float>(active), 1.0f);
  }
  const std::uint64_t frames = s.frames.load(relaxed);
  if (frames >= 100) {
    q.clip_ratio = std::min(static_cast<float>(s.clipped_frames.load(relaxed)) / static_cast<float>(frames), 1.0f);
    // A frame lasts 10000 µs, so a mean of 500 µs is 5%.
    q.cpu_pct = static_cast<float>(static_cast<double>(s.process_us_total.load(relaxed)) /
                                   (static_cast<double>(frames) * 10000.0) * 100.0);
  }
  return q;
}

}  // namespace orvena::engine
