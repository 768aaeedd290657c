// Where the output device has got to in the playback ring, as a steady line
// through its callbacks. A device may take its audio in bursts (a sound
// server asks for 5 ms, then 20 ms, then nothing for a while) and play it
// evenly; what the pipeline counts as still to be played when it pushes a
// frame must not depend on where in that pattern it happens to look, or a
// slow beat between the device's pattern and the input's looks like a clock
// drift to the output stage.
//
//   clock.on_callback_rt(ring.read_total(), frames, now_us, rate, primed_afresh);  // render callback
//   clock.stop_rt();                                                   // playing silence, not the ring
//   const double held = clock.held(producer.read_total(), now_us, rate);         // pipeline
#pragma once

#include <atomic>
#include <cstdint>

namespace orvena::engine {

class OutputClock {
 public:
  OutputClock() noexcept;

  // The render callback, when it takes `frames` from the ring that had given
  // `read_before` values so far. `restart`: the first call of a new stretch
  // of playing (the output primed afresh).
  void on_callback_rt(std::uint64_t read_before, std::uint64_t frames, std::uint64_t now_us, std::uint32_t rate,
                      bool restart) noexcept;
  // The render callback plays silence without taking from the ring.
  void stop_rt() noexcept;
  // What the device has taken from the ring (`read_total` values so far) and
  // not played yet at `now_us`, in frames: the distance to the line, which
  // is negative for a while after a burst the line runs ahead of. 0 while
  // the device is not playing from the ring.
  double held(std::uint64_t read_total, std::uint64_t now_us, std::uint32_t rate) const noexcept;

 private:
  // The line's read position at time 0, in frames; NaN while stopped. Written
  // by the render callback only.
  std::atomic<double> origin_;
  static_assert(std::atomic<double>::is_always_lock_free);
};

}  // namespace orvena::engine
