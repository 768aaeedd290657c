// Streaming rate conversion of a mono f32 stream, in pieces of any length.
// Starts as a pass-through when the rates are equal and can be switched to
// conversion mid-stream without repeating or dropping audio (engage), with a
// drift factor of up to ±2 % on top of the nominal ratio.
//
//   auto input = StreamResampler::create(44100, 48000, 441);   // Expected
//   input->process(captured, backlog);                         // appends 48 kHz samples
//
//   auto take_48k = resample_buffer(take, 44100, 48000);      // a whole take at once
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "engine/detail/sinc_converter.h"

namespace orvena::engine {

class StreamResampler {
 public:
  static constexpr std::size_t kMinChunk = 16;

  // Fails only when the rates differ and a converter cannot be built for
  // them (a rate of 0).
  static Expected<StreamResampler> create(std::uint32_t in_rate, std::uint32_t out_rate, std::size_t chunk);

  // Appends the converted samples to `out`. Without a converter the input is
  // appended unchanged; with one, input waits in `pending` until it fills a
  // chunk. Allocates nothing once `out` has room and no call brings more
  // input than reserve_input() made room for (8 chunks unless told more).
  void process(std::span<const float> input, std::vector<float>& out) noexcept;

  // Makes room for calls of up to `largest_call` samples (the pipeline: a
  // whole capture ring after a stall), so process() never grows `pending`.
  void reserve_input(std::size_t largest_call);

  // Switches a pass-through to conversion. `history` holds the most recent
  // samples that already went out unchanged; the converted stream continues
  // where they ended. No effect once converting; fails, staying a
  // pass-through, when no converter can be built.
  Status engage(std::span<const float> history) noexcept;

  // Builds the converter that engage will install, so that engage itself
  // allocates nothing (it runs on the pipeline thread).
  Status prepare_engage();

  // Drift factor on top of the nominal ratio, within [1/1.02, 1.02]; ignored
  // without a converter, within 1e-9 of the current one, or out of range.
  void set_relative_ratio(double relative_ratio) noexcept;

  bool converting() const noexcept { return converter_.has_value(); }
  std::size_t pending() const noexcept { return pending_.size(); }
  // The converter's delay in output samples (0 without one).
  std::size_t converter_delay() const noexcept;
  std::size_t chunk() const noexcept { return chunk_; }
  double ratio() const noexcept { return ratio_; }
  double relative_ratio() const noexcept { return relative_ratio_; }

 private:
  StreamResampler(std::size_t chunk, double ratio);
  static std::vector<float> output_area(std::size_t chunk, double ratio);
  void install_converter(detail::SincConverter converter);
  void convert_chunk(std::span<const float> chunk_input, std::vector<float>& out) noexcept;

  std::vector<float> pending_;
  std::vector<float> out_buf_;
  std::optional<detail::SincConverter> converter_;
  std::size_t chunk_;
  std::size_t skip_ = 0;
  double ratio_;
  double relative_ratio_ = 1.0;
  std::optional<detail::SincConverter> standby_;
};

// A whole buffer from one rate to another: floor(n × to / from) samples,
// output sample k at input time k × from / to. Equal rates give a copy; a
// rate of 0 gives an error.
Expected<std::vector<float>> resample_buffer(std::span<const float> samples, std::uint32_t from_rate,
                                             std::uint32_t to_rate);

}  // namespace orvena::engine
