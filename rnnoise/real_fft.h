// The 960-point real transform of the frame analysis. Both directions are
// unnormalised:
//   forward: X[k] = sum_n x[n] e^(-2 pi i k n / 960), bins 0..480
//   inverse: x[n] = Re sum_k X[k] e^(2 pi i k n / 960) over the conjugate-
//            symmetric extension of bins 0..480 (imaginary parts of bins 0
//            and 480 do not contribute).
// The real transform is a 480-point complex one of the even and odd samples
// (and its split back); the 480 points are 15 × 32: 15-point transforms
// across 32 columns, twiddles, then 32-point radix-2 transforms across the
// 15 rows, every step a loop over whole vectors. The tables and the choice
// between AVX-512 and AVX2 are made by the constructor; a transform
// allocates nothing. One object serves one thread at a time (it keeps its
// work space).
//
//   RealFft fft;                  // set-up
//   fft.forward(window, spectrum); // real-time
#pragma once

#include <memory>
#include <span>

#include "rnnoise/analysis_constants.h"

namespace orvena::rnnoise {

class RealFft {
 public:
  RealFft();
  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  void forward(std::span<const float, kWindowSize> in, Spectrum& out) noexcept;
  void inverse(const Spectrum& in, std::span<float, kWindowSize> out) noexcept;

  struct Tables;
  struct Work;
  using Direction = void (*)(const Tables&, Work&, const float* in, float* out) noexcept;

 private:
  std::unique_ptr<const Tables> tables_;
  std::unique_ptr<Work> work_;
  // Chosen by the constructor for this processor.
  Direction forward_;
  Direction inverse_;
};

// The plain sums, in double precision, that the tests compare against.
void real_dft_reference(std::span<const float, kWindowSize> in, Spectrum& out);
void inverse_real_dft_reference(const Spectrum& in, std::span<float, kWindowSize> out);

}  // namespace orvena::rnnoise
