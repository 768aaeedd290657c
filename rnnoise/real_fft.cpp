#include "rnnoise/real_fft.h"

#include <kiss_fftr.h>

#include <cstdlib>
#include <new>

namespace orvena::rnnoise {
namespace {

// std::complex<float> is specified to be laid out as float[2], as is kiss_fft_cpx.
static_assert(sizeof(std::complex<float>) == sizeof(kiss_fft_cpx));
static_assert(alignof(std::complex<float>) == alignof(kiss_fft_cpx));

kiss_fftr_cfg make_plan(bool inverse) {
  kiss_fftr_cfg plan = kiss_fftr_alloc(static_cast<int>(kWindowSize), inverse ? 1 : 0, nullptr, nullptr);
  if (plan == nullptr) throw std::bad_alloc();
  return plan;
}

}  // namespace

RealFft::RealFft() : forward_plan_(make_plan(false)), inverse_plan_(nullptr) {
  try {
    inverse_plan_ = make_plan(true);
  } catch (...) {
    kiss_fftr_free(forward_plan_);
    throw;
  }
}

RealFft::~RealFft() {
  kiss_fftr_free(forward_plan_);
  kiss_fftr_free(inverse_plan_);
}

void RealFft::forward(std::span<const float, kWindowSize> in, Spectrum& out) noexcept {
  kiss_fftr(forward_plan_, in.data(), reinterpret_cast<kiss_fft_cpx*>(out.data()));
}

void RealFft::inverse(const Spectrum& in, std::span<float, kWindowSize> out) noexcept {
  kiss_fftri(inverse_plan_, reinterpret_cast<const kiss_fft_cpx*>(in.data()), out.data());
}

}  // namespace orvena::rnnoise
