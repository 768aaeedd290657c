// Treats subnormal floats as zero while it lives (the x86 flush-to-zero and
// denormals-are-zero modes of the calling thread), then restores the
// caller's mode. Recurrent states and filter memories that decay in silence
// reach subnormal values, and every operation on one costs a microcode
// assist of about a hundred cycles: a denoiser's frame gets many times
// slower exactly when there is nothing to hear. Values below 1.2e-38 become
// zero; nothing audible changes.
//
//   float process_frame(...) noexcept {
//     FlushDenormals flush;
//     ...
//   }
#pragma once

#include <immintrin.h>

namespace orvena {

class FlushDenormals {
 public:
  static constexpr unsigned kFlushToZero = 0x8000;
  static constexpr unsigned kDenormalsAreZero = 0x0040;

  FlushDenormals() noexcept : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kFlushToZero | kDenormalsAreZero); }
  ~FlushDenormals() { _mm_setcsr(saved_); }
  FlushDenormals(const FlushDenormals&) = delete;
  FlushDenormals& operator=(const FlushDenormals&) = delete;

 private:
  unsigned saved_;
};

}  // namespace orvena
