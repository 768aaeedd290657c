/*
 * Converts a mono stream by collecting input in pending_ until a chunk is full, running it through
 * a sinc converter into out_buf_ and appending the result to the caller's vector. Without a
 * converter, input goes straight through. A pass-through starts converting in two steps,
 * prepare_engage and then engage, after which skip_ tells how much of the coming output stands for
 * audio already sent. resample_buffer runs the same streaming path over a whole take and feeds
 * silence to get the tail out.
 */
#include "engine/resample.h"

#include <algorithm>
#include <cmath>

#include "common/realtime_log.h"

namespace orvena::engine {

namespace {
constexpr const char* kTarget = "orvena_engine::resample";
}

Expected<StreamResampler> StreamResampler::create(std::uint32_t in_rate, std::uint32_t out_rate, std::size_t chunk) {
  StreamResampler resampler(std::max(chunk, kMinChunk), static_cast<double>(out_rate) / static_cast<double>(in_rate));
  if (in_rate != out_rate) {
    auto converter = detail::SincConverter::create(resampler.ratio_, resampler.chunk_);
    if (!converter) return std::move(converter).error();
    resampler.install_converter(std::move(*converter));
  }
  return resampler;
}

StreamResampler::StreamResampler(std::size_t chunk, double ratio) : out_buf_(), chunk_(chunk), ratio_(ratio) {
  pending_.reserve(8 * chunk);
}

void StreamResampler::reserve_input(std::size_t largest_call) {
  // Fewer than a chunk wait between calls.
  pending_.reserve(chunk_ + largest_call);
}

// For 441 samples from 44.1 to 48 kHz, 480 × 1.02 + 10 is 499.6, floored to 499, and 8 more make
// 507. Callers build the converter first, so a NaN or infinite ratio never reaches the cast.
std::vector<float> StreamResampler::output_area(std::size_t chunk, double ratio) {
  // Room for one chunk at the largest permitted ratio.
  const auto size = static_cast<std::size_t>(std::floor(static_cast<double>(chunk) * ratio * 1.02 + 10.0)) + 8;
  return std::vector<float>(size, 0.0f);
}

void StreamResampler::install_converter(detail::SincConverter converter) {
  out_buf_ = output_area(chunk_, ratio_);
  converter_.emplace(std::move(converter));
}

std::size_t StreamResampler::converter_delay() const noexcept {
  if (!converter_) return 0;
  return static_cast<std::size_t>(static_cast<double>(detail::SincConverter::kHalfTaps) * converter_->current_ratio());
}

void StreamResampler::convert_chunk(std::span<const float> chunk_input, std::vector<float>& out) noexcept {
  const auto produced = converter_->process(chunk_input, out_buf_);
  if (!produced) {
    ORVENA_RT_ERROR(kTarget, "Rééchantillonnage : {}", produced.error().message());
    return;
  }
  // What engage left to discard may exceed one chunk's output, so skip_ is worked off across calls
  // until it reaches 0.
  const std::size_t dropped = std::min(*produced, skip_);
  skip_ -= dropped;
  out.insert(out.end(), out_buf_.begin() + static_cast<std::ptrdiff_t>(dropped),
             out_buf_.begin() + static_cast<std::ptrdiff_t>(*produced));
}

void StreamResampler::process(std::span<const float> input, std::vector<float>& out) noexcept {
  if (!converter_) {
    out.insert(out.end(), input.begin(), input.end());
    return;
  }
  pending_.insert(pending_.end(), input.begin(), input.end());
  if (pending_.size() < chunk_) return;
  std::size_t read = 0;
  while (pending_.size() - read >= chunk_) {
    convert_chunk(std::span<const float>(pending_).subspan(read, chunk_), out);
    read += chunk_;
  }
  // The consumed chunks are erased once, after the loop, so the remainder moves only once. It is
  // shorter than a chunk, and the capacity stays for the next call.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(read));
}

Status StreamResampler::prepare_engage() {
  if (converter_ || standby_) return {};
  auto converter = detail::SincConverter::create(ratio_, chunk_);
  if (!converter) return std::move(converter).error();
  standby_.emplace(std::move(*converter));
  out_buf_ = output_area(chunk_, ratio_);
  return {};
}

Status StreamResampler::engage(std::span<const float> history) noexcept {
  if (converter_) return {};
  if (auto prepared = prepare_engage(); !prepared) return prepared;
  converter_ = std::move(standby_);
  // A moved-from optional still has a value; the reset drops the emptied converter.
  standby_.reset();

  // The priming block stands for audio that already left unchanged: its
  // converted form (about chunk × ratio samples) is discarded, so the
  // converted stream picks up right after it.
  pending_.assign(chunk_, 0.0f);
  const std::size_t kept = std::min(chunk_, history.size());
  // The history is aligned to the end of the block, next to the input that follows. With 100
  // samples and a chunk of 480, 380 zeros come first.
  std::copy(history.end() - static_cast<std::ptrdiff_t>(kept), history.end(), pending_.end() - static_cast<std::ptrdiff_t>(kept));
  const auto produced = converter_->process(pending_, out_buf_);
  pending_.clear();
  const std::size_t primed = produced ? *produced : 0;
  // At ratio 1 a block of 480 stands for 480 outputs, but priming yields 416 because 64 wait for
  // future context. Those 64 come out with the next chunk and are skipped there.
  const auto whole = static_cast<std::size_t>(std::llround(static_cast<double>(chunk_) * ratio_));
  skip_ = whole > primed ? whole - primed : 0;
  return {};
}

void StreamResampler::set_relative_ratio(double relative_ratio) noexcept {
  // The comparison is negated so that NaN, for which it is false, also returns here.
  if (!converter_ || !(std::fabs(relative_ratio - relative_ratio_) > 1e-9)) return;
  const double target = ratio_ * relative_ratio;
  if (converter_->set_target_ratio(target)) relative_ratio_ = relative_ratio;
}

Expected<std::vector<float>> resample_buffer(std::span<const float> samples, std::uint32_t from_rate,
                                             std::uint32_t to_rate) {
  if (from_rate == to_rate) return std::vector<float>(samples.begin(), samples.end());
  auto resampler = StreamResampler::create(from_rate, to_rate, std::max<std::size_t>(16, from_rate / 100));
  if (!resampler) return std::move(resampler).error();
  // from_rate is not 0 here: the converter exists.
  const std::uint64_t expected = static_cast<std::uint64_t>(samples.size()) * to_rate / from_rate;
  const std::size_t chunk = resampler->chunk();
  std::vector<float> out;
  out.reserve(expected + 4 * chunk);
  resampler->process(samples, out);
  // Flush the samples the converter holds back as future context.
  const std::vector<float> zeros(chunk, 0.0f);
  while (out.size() < expected) resampler->process(zeros, out);
  // The last chunk of zeros usually overshoots; only the tail is cut, so the first sample stays at
  // input time 0.
  out.resize(expected);
  return out;
}

}  // namespace orvena::engine
