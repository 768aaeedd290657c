// The 960-point real transform of the frame analysis, over kissfft. Both
// directions are unnormalised:
//   forward: X[k] = sum_n x[n] e^(-2 pi i k n / 960), bins 0..480
//   inverse: x[n] = Re sum_k X[k] e^(2 pi i k n / 960) over the conjugate-
//            symmetric extension of bins 0..480 (imaginary parts of bins 0
//            and 480 do not contribute).
// The plans are made by the constructor; a transform allocates nothing. One
// object serves one thread at a time (kissfft keeps scratch in the plan).
#pragma once

#include <span>

#include "rnnoise/analysis_constants.h"

struct kiss_fftr_state;

namespace orvena::rnnoise {

class RealFft {
 public:
  RealFft();
  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  void forward(std::span<const float, kWindowSize> in, Spectrum& out) noexcept;
  void inverse(const Spectrum& in, std::span<float, kWindowSize> out) noexcept;

 private:
  kiss_fftr_state* forward_plan_;
  kiss_fftr_state* inverse_plan_;
};

}  // namespace orvena::rnnoise
