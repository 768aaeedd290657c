#include "platform/coreaudio/pulse/stream_ring.h"

#include <algorithm>
#include <cassert>

namespace orvena::coreaudio::pulse {
namespace {

// The fill average follows over about a second; the level it is held at is
// the mean over the first second after a start or a trim; the
// correction brings an averaged error back in about a second (the steered
// clock, a HAL rate scalar, follows at once).
constexpr double kSmoothingSeconds = 1.0;
constexpr double kSettlingSeconds = 1.0;
constexpr double kCorrectionSeconds = 1.0;
// Late frames arrive right after the stall that made them late; half a
// second after the last underrun, anything still owed was lost upstream, and
// what arrives then is on time.
constexpr double kLateWindowSeconds = 0.5;

// How late a turn may come, beyond its schedule, without a glitch, to start
// with; and how much a glitch adds, up to a cap. Real-time threads wake well
// within the first on an idle machine; a loaded one may delay the server's
// own non-real-time thread, which relays its streams, by ten milliseconds.
constexpr double kJitterMarginSeconds = 0.0025;
constexpr double kMaxRaiseSeconds = 0.010;

}  // namespace

std::size_t StreamRing::target_frames(std::size_t producer_burst_frames, std::uint32_t rate) {
  return producer_burst_frames + static_cast<std::size_t>(kJitterMarginSeconds * rate);
}

IoCounters& IoCounters::operator+=(const IoCounters& other) {
  underruns += other.underruns;
  late_frames += other.late_frames;
  overrun_frames += other.overrun_frames;
  trimmed_frames += other.trimmed_frames;
  target_raises += other.target_raises;
  server_underruns += other.server_underruns;
  return *this;
}

IoCounters IoCounters::operator-(const IoCounters& other) const {
  return {.underruns = underruns - other.underruns,
          .late_frames = late_frames - other.late_frames,
          .overrun_frames = overrun_frames - other.overrun_frames,
          .trimmed_frames = trimmed_frames - other.trimmed_frames,
          .target_raises = target_raises - other.target_raises,
          .server_underruns = server_underruns - other.server_underruns};
}

StreamRing::StreamRing(const StreamRingSettings& settings)
    : channels_(settings.channels),
      rate_(settings.rate),
      burst_(settings.producer_burst_frames),
      initial_target_(target_frames(settings.producer_burst_frames, settings.rate)),
      max_target_(initial_target_ + static_cast<std::size_t>(kMaxRaiseSeconds * settings.rate)),
      trim_above_(settings.trim_above_frames),
      target_(initial_target_) {
  assert(settings.channels > 0 && settings.capacity_frames > 2 * max_target_);
  target_shared_.store(target_, std::memory_order_relaxed);
  auto ring = make_spsc_ring<float>(settings.capacity_frames * settings.channels);
  producer_ = std::move(ring.producer);
  consumer_ = std::move(ring.consumer);
}

std::size_t StreamRing::write_rt(std::span<const float> interleaved, std::uint64_t now_ns) noexcept {
  const std::size_t frames = interleaved.size() / channels_;
  const std::size_t stored = producer_.push(interleaved.first(frames * channels_)) / channels_;
  if (stored < frames) overrun_frames_.fetch_add(frames - stored, std::memory_order_relaxed);
  last_write_ns_.store(now_ns, std::memory_order_relaxed);
  return stored;
}

std::size_t StreamRing::write_silence_rt(std::size_t frames, std::uint64_t now_ns) noexcept {
  last_write_ns_.store(now_ns, std::memory_order_relaxed);
  RingChunk<float> chunk = producer_.write_chunk(frames * channels_);
  std::fill(chunk.first.begin(), chunk.first.end(), 0.0F);
  std::fill(chunk.second.begin(), chunk.second.end(), 0.0F);
  producer_.commit(chunk.size());
  const std::size_t stored = chunk.size() / channels_;
  if (stored < frames) overrun_frames_.fetch_add(frames - stored, std::memory_order_relaxed);
  return stored;
}

bool StreamRing::prime_rt(std::size_t frames) noexcept {
  if (primed_) return true;
  const std::size_t fill = consumer_.available() / channels_;
  if (fill < frames + target_) return false;
  // What piled up before the consumer's first turn (a server that took its
  // time to start asking) would be delay for good: the start keeps only the
  // turn and the target.
  drop_rt(fill - frames - target_);
  primed_ = true;
  settle_again_rt();
  return true;
}

void StreamRing::restart_rt() noexcept {
  primed_ = false;
  owed_ = 0;
  underran_ = false;
}

void StreamRing::settle_again_rt() noexcept {
  settling_frames_ = static_cast<std::size_t>(kSettlingSeconds * rate_);
  settling_sum_ = 0.0;
  settling_weight_ = 0.0;
  correction_.store(0.0, std::memory_order_relaxed);
}

void StreamRing::drop_rt(std::size_t frames) noexcept {
  RingChunk<float> chunk = consumer_.read_chunk(frames * channels_);
  consumer_.commit(chunk.size());
}

void StreamRing::read_rt(std::span<float> interleaved, std::uint64_t now_ns) noexcept {
  const std::size_t frames = interleaved.size() / channels_;
  if (primed_ && owed_ > 0) {
    // Frames beyond this turn and the target, while silence stood in for
    // some: the late originals of that silence.
    const std::size_t fill = consumer_.available() / channels_;
    if (fill > frames + target_) {
      const std::size_t late = std::min(owed_, fill - frames - target_);
      drop_rt(late);
      late_frames_.fetch_add(late, std::memory_order_relaxed);
      owed_ -= late;
    }
    owed_window_ = owed_window_ > frames ? owed_window_ - frames : 0;
    if (owed_window_ == 0) {
      // Never came: the consumer took more than was made (it skipped
      // ahead). A ring left below its margin would glitch on and on; it
      // starts over instead.
      if (owed_ > 0 && fill < frames + target_) restart_rt();
      owed_ = 0;
    }
  }
  if (!prime_rt(frames)) {
    std::fill(interleaved.begin(), interleaved.end(), 0.0F);
    return;
  }
  const std::size_t fill = consumer_.available() / channels_;
  const std::size_t got = consumer_.pop(interleaved.first(std::min(fill, frames) * channels_)) / channels_;
  std::fill(interleaved.begin() + static_cast<std::ptrdiff_t>(got * channels_), interleaved.end(), 0.0F);
  if (got < frames) {
    underruns_.fetch_add(1, std::memory_order_relaxed);
    owed_ += frames - got;
    owed_window_ = static_cast<std::size_t>(kLateWindowSeconds * rate_);
    if (!underran_ && target_ < max_target_) {
      // A new glitch: a larger margin, filled by the late frames it keeps,
      // and held there by the steering (a level learnt afresh now would
      // count the frames still to come as excess, and steer them on).
      const std::size_t raised = std::min(max_target_, target_ + static_cast<std::size_t>(kJitterMarginSeconds * rate_));
      if (settling_frames_ == 0) {
        settled_fill_ += static_cast<double>(raised - target_);
        settled_fill_shared_.store(settled_fill_, std::memory_order_relaxed);
      }
      target_ = raised;
      target_shared_.store(target_, std::memory_order_relaxed);
      target_raises_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  underran_ = got < frames;
  // What the producer has made since its last burst, up to a burst.
  const std::uint64_t last_write = last_write_ns_.load(std::memory_order_relaxed);
  const double since_write = now_ns > last_write ? static_cast<double>(now_ns - last_write) * 1e-9 * rate_ : 0.0;
  steer_rt(frames, static_cast<double>(fill - got) + std::min(since_write, static_cast<double>(burst_)));
}

void StreamRing::steer_rt(std::size_t frames, double level) noexcept {
  if (settling_frames_ > 0) {
    // The level is the plain mean over the settling second, weighted by the
    // turns' lengths; the running average starts from it.
    settling_sum_ += static_cast<double>(frames) * level;
    settling_weight_ += static_cast<double>(frames);
    settling_frames_ = settling_frames_ > frames ? settling_frames_ - frames : 0;
    if (settling_frames_ == 0) {
      settled_fill_ = settling_sum_ / settling_weight_;
      average_fill_ = settled_fill_;
      settled_fill_shared_.store(settled_fill_, std::memory_order_relaxed);
      average_fill_shared_.store(average_fill_, std::memory_order_relaxed);
    }
    return;
  }
  // Smoothing by time, whatever the turns' lengths.
  const double weight = std::min(1.0, static_cast<double>(frames) / (kSmoothingSeconds * rate_));
  average_fill_ += weight * (level - average_fill_);
  average_fill_shared_.store(average_fill_, std::memory_order_relaxed);
  const std::size_t fill_after = consumer_.available() / channels_;
  if (average_fill_ > settled_fill_ + static_cast<double>(trim_above_) && fill_after > target_) {
    // More than steering should ever need to catch up with: a clock far off,
    // or an end that stopped and came back. One cut back to the target.
    const std::size_t excess = fill_after - target_;
    drop_rt(excess);
    trimmed_frames_.fetch_add(excess, std::memory_order_relaxed);
    settle_again_rt();
    return;
  }
  const double error_seconds = (average_fill_ - settled_fill_) / rate_;
  correction_.store(std::clamp(error_seconds / kCorrectionSeconds, -kMaxCorrection, kMaxCorrection),
                    std::memory_order_relaxed);
}

IoCounters StreamRing::counters() const noexcept {
  return {.underruns = underruns_.load(std::memory_order_relaxed),
          .late_frames = late_frames_.load(std::memory_order_relaxed),
          .overrun_frames = overrun_frames_.load(std::memory_order_relaxed),
          .trimmed_frames = trimmed_frames_.load(std::memory_order_relaxed),
          .target_raises = target_raises_.load(std::memory_order_relaxed)};
}

void StreamRing::reset() noexcept {
  drop_rt(consumer_.available() / channels_);
  primed_ = false;
  underran_ = false;
  target_ = initial_target_;
  target_shared_.store(target_, std::memory_order_relaxed);
  owed_ = 0;
  owed_window_ = 0;
  average_fill_ = 0.0;
  settling_frames_ = 0;
  settled_fill_ = 0.0;
  correction_.store(0.0, std::memory_order_relaxed);
  average_fill_shared_.store(0.0, std::memory_order_relaxed);
  settled_fill_shared_.store(0.0, std::memory_order_relaxed);
}

}  // namespace orvena::coreaudio::pulse
