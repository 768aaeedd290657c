// Call quality of the microphone pipeline: per-frame statistics recorded by
// the pipeline thread (single writer, lock-free readers) and summarised on
// demand for the call report.
//
//   QualityTracker tracker(stats, denoiser_latency);   // pipeline start
//   tracker.record(sample);                            // every frame
//   CallQuality q = CallQuality::summary(*stats);      // any thread
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace orvena::engine {

struct QualityStats {
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> clipped_frames{0};
  std::atomic<std::uint64_t> process_us_total{0};
  std::atomic<std::uint64_t> active_frames{0};
  std::atomic<std::uint64_t> speech_frames{0};
  std::atomic<std::uint64_t> speech_windows{0};
  std::atomic<std::uint64_t> noise_windows{0};
  std::atomic<double> speech_in_power{0};
  std::atomic<double> noise_in_power{0};
  std::atomic<double> speech_out_power{0};
  std::atomic<double> noise_out_power{0};
  // Bin b counts frames whose noise floor rounds to b − 100 dB.
  std::array<std::atomic<std::uint32_t>, 101> noise_histogram{};
  // Set by the shell before a call starts; the next recorded frame clears
  // every statistic and this flag.
  std::atomic<bool> reset_requested{false};
};

struct QualitySample {
  std::optional<float> noise_floor_db;
  std::uint64_t process_us = 0;
  float input_rms = 0;
  float output_rms = 0;
  bool clipped = false;
  std::optional<bool> speech;  // absent while processing is off
};

// Pipeline-thread side. Lines the input power up with the output it produced
// (the denoiser's latency plus the limiter's look-ahead, in whole frames) and
// classifies 5-frame windows as speech or noise around their centre frame.
class QualityTracker {
 public:
  QualityTracker(std::shared_ptr<QualityStats> stats, std::uint32_t denoiser_latency_samples);

  std::uint32_t delay_frames() const { return delay_; }
  void record(const QualitySample& sample) noexcept;

 private:
  struct WindowEntry {
    float input_power = 0;
    float output_power = 0;
    bool speech = false;
  };
  void restart() noexcept;
  void clear_stats() noexcept;

  std::shared_ptr<QualityStats> stats_;
  std::array<float, 8> delay_line_{};
  std::uint32_t delay_;
  std::uint32_t delay_position_ = 0;
  std::uint32_t delay_fill_ = 0;
  std::array<WindowEntry, 5> window_{};
  std::uint32_t window_position_ = 0;
  std::uint32_t window_fill_ = 0;
};

struct CallQuality {
  std::string mic_transport;
  std::optional<float> noise_p50_db;
  std::optional<float> noise_p95_db;
  std::optional<float> snr_in_db;
  std::optional<float> snr_out_db;
  std::optional<float> speech_ratio;
  std::optional<float> clip_ratio;
  std::optional<float> cpu_pct;
  std::uint32_t mic_rate = 0;

  // Every field but mic_transport and mic_rate; values resting on fewer than
  // 100 samples are absent.
  static CallQuality summary(const QualityStats& stats);
};

}  // namespace orvena::engine
