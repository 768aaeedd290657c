// A block processor of the processing chain: takes a block of mono f32
// samples at 48 kHz (480 in the live pipeline) and changes it in place. The
// gain control, the limiter and the Voice Lock gate implement it.
//
//   void run(AudioProcessor& stage, std::span<float> frame) { stage.process(frame); }
#pragma once

#include <span>

namespace orvena::engine {

class AudioProcessor {
 public:
  virtual ~AudioProcessor() = default;
  // Runs on the pipeline thread: allocates nothing, takes no lock.
  virtual void process(std::span<float> block) noexcept = 0;
};

}  // namespace orvena::engine
