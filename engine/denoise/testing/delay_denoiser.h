// Test double for DenoiseEngine: a pure delay of `latency` samples followed by
// a fixed gain, so a test knows exactly what the "wet" signal is. It records
// every attenuation request and answers with `native`, and counts the frames
// it was given (readable from another thread while the pipeline owns it).
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "engine/denoise/traits.h"

namespace orvena::engine::testing {

class DelayDenoiser final : public DenoiseEngine {
 public:
  DelayDenoiser(std::size_t latency, float wet_gain, bool native)
      : line_(latency, 0.0f), latency_(latency), wet_gain_(wet_gain), native_(native) {}

  void process_frame(std::span<float> frame) noexcept override {
    frames_.fetch_add(1, std::memory_order_release);
    std::size_t position = position_;
    for (float& x : frame) {
      float out = x;
      if (!line_.empty()) {
        out = line_[position];
        line_[position] = x;
        if (++position == line_.size()) position = 0;
      }
      x = out * wet_gain_;
    }
    position_ = position;
  }
  void reset() override {
    line_.assign(line_.size(), 0.0f);
    position_ = 0;
  }
  std::size_t latency() const noexcept override { return latency_; }
  bool set_attenuation_limit(std::optional<float> limit_db) noexcept override {
    requests_.push_back(limit_db);  // tests reserve room before real-time use
    return native_;
  }

  const std::vector<std::optional<float>>& requests() const { return requests_; }
  void reserve_requests(std::size_t n) { requests_.reserve(n); }
  std::size_t frames() const { return frames_.load(std::memory_order_acquire); }

 private:
  std::vector<float> line_;
  std::size_t position_ = 0;
  std::size_t latency_;
  float wet_gain_;
  bool native_;
  std::vector<std::optional<float>> requests_;
  std::atomic<std::size_t> frames_{0};
};

}  // namespace orvena::engine::testing
